#!/usr/bin/env node
// A loopback stand-in for `korvane --headless`, for developing the page by hand before the real backend runs:
// serves web/dist, answers the bridge with empty placeholder results and keeps korvane.json in KORVANE_STATE_DIR.
// The committed browser tests never use it; they run against the real executable.
import { createServer } from 'node:http';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const state = process.env.KORVANE_STATE_DIR || join(process.env.HOME || '.', '.korvane');
const port = Number(process.env.KORVANE_UI_PORT ?? 19150);
const token = randomBytes(24).toString('base64url');
mkdirSync(state, { recursive: true, mode: 0o700 });
const configPath = join(state, 'korvane.json');
let config = existsSync(configPath)
  ? JSON.parse(readFileSync(configPath, 'utf8'))
  : { mode: 'recorder', channel: 'stable', configured: false, autostart: false, sandbox_level: 'project' };

const types = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml' };
function asset(path) {
  let p = decodeURIComponent(path.replace(/\/$/, ''));
  p = p === '' ? 'index.html' : p.replace(/^\//, '');
  for (const c of [p, `${p}.html`, `${p}/index.html`, 'index.html']) {
    const f = join(dist, c);
    if (f.startsWith(dist) && existsSync(f) && !f.endsWith('/')) {
      try {
        return { body: readFileSync(f), type: types[c.split('.').pop()] ?? 'application/octet-stream' };
      } catch {
        /* a folder: try the next form */
      }
    }
  }
  return null;
}

const save = () => writeFileSync(configPath, JSON.stringify(config, null, 2));
const answers = {
  get_config: () => config,
  finish_setup: (a) => {
    config = { ...config, mode: a.mode, autostart: a.autostart, configured: true };
    save();
    return config;
  },
  set_channel: (a) => ((config.channel = a.channel), save(), config),
  set_mode: (a) => ((config.mode = a.mode), save(), config),
  detect_hardware: () => ({
    hardware: { cpu: 'Test CPU', cores: 8, ram_mb: 16384, free_disk_gb: 120, gpus: [{ name: 'Test GPU', vram_mb: 0 }] },
    recommendation: { mode: 'recorder', reason: 'Для записи хватит.', warnings: [] },
  }),
  secrets_status: () => [],
  components: () => [],
  refresh_probes: () => [],
  load_error: () => null,
  safe_mode: () => null,
  meetings_folder: () => ({ path: join(state, 'inbox'), free_gb: 120, hours_left: 900, warning: null }),
  link_state: () => ({ brain: null, devices: [], address: null, status: null, has_key: false }),
  link_discover: () => [],
  link_components: () => null,
  jobs_list: () => [],
  agent_jobs: () => [],
  brain_ready: () => false,
  brain_spending: () => ({ spent: 0, limit: 0, share: 0, by_source: {}, cloud_allowed: true, warning: null }),
  dashboard_showcase: () => null,
  recorder_status: () => ({ state: 'watching' }),
  processed_meetings: () => [],
  spend_report: () => ({ ours: 0, by_source: [], by_provider: [], reported: [], balance_note: '' }),
  panels_list: () => [],
  dashboard_monitors: () => [],
  dashboards_list: () => [],
  worlds_list: () => [],
  people_list: () => [],
  guest_bot_ready: () => false,
  sources_state: () => ({ calendar_connected: false, google_connected: false, mailbox: null, mail_password: false, video_key: false }),
  'shell:event|listen': () => null,
  'shell:event|unlisten': () => null,
};

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const a = asset(url.pathname);
  if (!a) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': a.type }).end(a.body);
});
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname !== '/bridge' || url.searchParams.get('token') !== token) {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
});
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(String(data));
    } catch {
      return;
    }
    if (m.cmd === 'shell:event|emit') {
      for (const c of wss.clients) c.send(JSON.stringify({ event: m.args.event, payload: m.args.payload }));
      ws.send(JSON.stringify({ id: m.id, ok: true, value: null }));
      return;
    }
    const f = answers[m.cmd];
    if (f) ws.send(JSON.stringify({ id: m.id, ok: true, value: f(m.args ?? {}) }));
    else ws.send(JSON.stringify({ id: m.id, ok: false, error: `Command ${m.cmd} not found` }));
  });
});
server.listen(port, '127.0.0.1', () => {
  const actual = server.address().port;
  writeFileSync(join(state, 'bridge.json'), JSON.stringify({ port: actual, token }), { mode: 0o600 });
  console.log(`http://127.0.0.1:${actual}/#token=${token}`);
});
for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => process.exit(0));
