#!/usr/bin/python3
# The page in WebKitGTK, the engine of the desktop window: opens the address in a web view of a GTK window on the
# X display of DISPLAY, opens the screen named by its side bar button, runs axe-core (the file given) in it and
# prints its violations as JSON on standard output. Exits 77 when WebKitGTK's introspection data is missing, 2 when
# the page never showed the screen.
# Usage: webkit-axe.py <address> <axe.min.js> <screen> <width> <height>
import json
import sys

try:
    import gi

    gi.require_version('Gtk', '3.0')
    gi.require_version('WebKit2', '4.1')
    from gi.repository import GLib, Gtk, WebKit2
except (ImportError, ValueError) as e:
    print(f'SKIP: no WebKitGTK for Python: {e}', file=sys.stderr)
    sys.exit(77)

address, axe_file, screen, width, height = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
with open(axe_file, encoding='utf-8') as f:
    axe_source = f.read()

if not Gtk.init_check(sys.argv)[0]:
    print(f'SKIP: no X display', file=sys.stderr)
    sys.exit(77)

window = Gtk.Window()
window.set_default_size(width, height)
view = WebKit2.WebView()
window.add(view)
window.show_all()

outcome = {'code': 2, 'text': 'the page never showed the screen'}
# Each wait below has its end: the whole run is bounded here.
GLib.timeout_add_seconds(60, lambda: finish(2, 'no answer within 60 s'))


def finish(code, text):
    outcome['code'] = code
    outcome['text'] = text
    Gtk.main_quit()
    return False


def evaluate(script, then):
    def done(v, result):
        try:
            value = v.evaluate_javascript_finish(result)
        except GLib.Error as e:
            finish(2, f'the script failed: {e.message}')
            return
        then(value.to_string() if value is not None and not value.is_undefined() else '')

    view.evaluate_javascript(script, -1, None, None, None, done)


# The screen's button in the side bar, clicked once the frame is there; then its heading.
open_screen = (
    '(() => { const b = [...document.querySelectorAll(".nav button")].find((x) => x.textContent.trim() === %s);'
    ' if (!b) return "no"; b.click();'
    ' const h = document.querySelector(".topbar h1"); return h && h.textContent === %s ? "yes" : "wait"; })()'
) % (json.dumps(screen), json.dumps(screen))
# The screen's list has been read when its placeholder is gone.
ready = '(() => ![...document.querySelectorAll(".content p.muted")].some((p) => p.textContent.trim() === "Читаю…") ? "yes" : "no")()'


def poll(script, then, tries=150):
    def step(answer):
        if answer == 'yes':
            then()
        elif tries <= 0:
            finish(2, f'the page did not come to «{screen}»')
        else:
            GLib.timeout_add(200, lambda: poll(script, then, tries - 1) and False)

    evaluate(script, step)
    return False


def run_axe():
    def done(v, result):
        try:
            value = v.call_async_javascript_function_finish(result)
        except GLib.Error as e:
            finish(2, f'axe did not run: {e.message}')
            return
        finish(0, value.to_string())

    body = (
        'const r = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },'
        ' resultTypes: ["violations"], iframes: false });'
        ' return JSON.stringify({ engine: navigator.userAgent, violations: r.violations.map((v) => ({ id: v.id, impact: v.impact,'
        ' nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 90), why: n.failureSummary })) })) });'
    )
    view.call_async_javascript_function(body, -1, None, None, None, None, done)


def on_load(v, event):
    if event == WebKit2.LoadEvent.FINISHED:
        poll(open_screen, lambda: poll(ready, lambda: evaluate(axe_source + '\n;"loaded"', lambda _: run_axe())))


view.connect('load-changed', on_load)
view.load_uri(address)
Gtk.main()
if outcome['code'] == 0:
    print(outcome['text'])
else:
    print(outcome['text'], file=sys.stderr)
sys.exit(outcome['code'])
