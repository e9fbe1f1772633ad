# Records what a real IMAP server answers for letter files, for the scripted server to answer the same in tests
# where only dovecot is installed. Run by hand, as root, with the server's programs unpacked or installed:
#   /usr/bin/python3 record.py dovecot|courier|cyrus LETTER... > SERVER.json
# Each server runs preauthenticated on a private Maildir (or spool) through its stdin; for each letter its
# BODYSTRUCTURE, its HEADER, the header fields the reader asks for, its TEXT, and every section up to three levels deep that the server gives bytes for
# are written, the bytes in base64. One JSON object: {"server": ..., "letters": [{"file", "structure", "items"}]}.
#
# The programs: dovecot's /usr/lib/dovecot/imap (installed); courier's imapd and cyrus' imapd from their Debian
# packages, unpacked with dpkg -x into the folder named by KV_RECORD_ROOT (they replace dovecot when installed).
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The header fields the reader asks for, as it asks for them (the server's own selection of them is recorded).
HEADER_FIELDS = "HEADER.FIELDS (FROM SUBJECT DATE MIME-VERSION CONTENT-TYPE CONTENT-TRANSFER-ENCODING)"
SECTIONS = ["TEXT"] + [".".join(map(str, p)) for n in (1, 2, 3)
                       for p in __import__("itertools").product(range(1, 5), repeat=n)]


def courier(maildir, script):
    root = os.environ["KV_RECORD_ROOT"]
    env = {"PATH": "/usr/bin:/bin", "AUTHENTICATED": "recorder", "HOME": maildir, "IMAP_USELOCKS": "0",
           "IMAP_ENHANCEDIDLE": "0", "IMAP_MAILBOX_SANITY_CHECK": "0",
           "LD_LIBRARY_PATH": root + "/usr/lib/x86_64-linux-gnu:" + root + "/usr/lib"}
    return subprocess.run([root + "/usr/bin/imapd", "."], cwd=maildir, input=script, env=env,
                          capture_output=True, timeout=120).stdout


def dovecot(maildir, script):
    subprocess.run(["chown", "-R", "nobody:nogroup", maildir], check=True)
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i",
                           "PATH=/usr/bin:/bin", "USER=nobody", "HOME=" + maildir, "/usr/lib/dovecot/imap",
                           "-o", "log_path=/dev/null", "-o", "mail_location=maildir:" + maildir],
                          input=script, capture_output=True, timeout=120).stdout


def value_at(out, at):
    """The IMAP value at `at` of the answer (a literal, a quoted string, NIL or a list) and where it ends."""
    if out.startswith(b"NIL", at):
        return None, at + 3
    if out[at:at + 1] == b"{":
        close = out.index(b"}", at)
        n = int(out[at + 1:close])
        start = close + 3
        return out[start:start + n], start + n
    if out[at:at + 1] == b'"':
        end = at + 1
        data = b""
        while out[end:end + 1] != b'"':
            if out[end:end + 1] == b"\\":
                end += 1
            data += out[end:end + 1]
            end += 1
        return data, end + 1
    depth, end = 0, at
    while True:
        c = out[end:end + 1]
        if c == b"(":
            depth += 1
        elif c == b")":
            depth -= 1
            if depth == 0:
                return out[at:end + 1], end + 1
        elif c == b'"':
            end += 1
            while out[end:end + 1] != b'"':
                end += 2 if out[end:end + 1] == b"\\" else 1
        end += 1


def main():
    server, files = sys.argv[1], sys.argv[2:]
    run = {"courier": courier, "dovecot": dovecot}[server]
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)  # dovecot reads it as nobody
    try:
        maildir = os.path.join(work, "Maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        for i, f in enumerate(files):
            # As a delivery writes it into a Maildir: lines end in LF.
            with open(f, "rb") as src, open(os.path.join(maildir, "cur", "%d.%05d.recorder:2," % (1700000000 + i, i)),
                                             "wb") as dst:
                dst.write(src.read().replace(b"\r\n", b"\n"))
        items = " ".join(["BODYSTRUCTURE", "BODY.PEEK[HEADER]", "BODY.PEEK[%s]<0.65536>" % HEADER_FIELDS] +
                         ["BODY.PEEK[%s]" % s for s in SECTIONS])
        script = b"s SELECT INBOX\r\n"
        for n in range(1, len(files) + 1):
            script += b"f%d FETCH %d (%s)\r\n" % (n, n, items.encode())
        script += b"z LOGOUT\r\n"
        out = run(maildir, script)
    finally:
        shutil.rmtree(work)
    letters = []
    for n, f in enumerate(files, 1):
        found = {}
        # Every response for the letter, its items one after another (a server may answer them in several).
        for m in re.finditer(rb"\* %d FETCH \(" % n, out):
            at = m.end()
            while out[at:at + 1] not in (b")", b""):
                space = at
                while out[space:space + 1] != b" ":
                    space = out.index(b"]", space) + 1 if out[space:space + 1] == b"[" else space + 1
                key = out[at:space].decode()
                data, at = value_at(out, space + 1)
                found.setdefault(key, data)
                if out[at:at + 1] == b" ":
                    at += 1
        items = {}
        for key, data in found.items():
            if key.startswith("BODY[") and data:
                items[key[5:key.index("]")]] = base64.b64encode(data).decode()
        letters.append({"file": os.path.basename(f), "structure": found["BODYSTRUCTURE"].decode("latin-1"),
                        "items": items})
    json.dump({"server": server, "letters": letters}, sys.stdout, indent=1)
    sys.stdout.write("\n")


main()
