#!/usr/bin/env node
// Browser test of pairing with a brain found on the network, as a new user meets it: a real `korvane --headless`
// set up as a node in namespace B of tests/peers/with-mdns, the test brain announcing itself with its code in
// namespace A (and, for the choice between two, a second one in B). Nothing may reach a brain's "/pair" before
// «Сопрячь» is pressed. Usage, under with-mdns: node e2e/link-mdns.mjs <path to korvane> [artefact folder].
// Exits 77 when not on that private network or when chromium is missing.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { SKIP, assert, backend_env, bridge_recorder, finish_wizard, run_session, script_start } from './lib.mjs';

const net = process.env;
if (!net.KV_MDNS_NS_A) {
  console.log('SKIP: runs under tests/peers/with-mdns (a private network of two namespaces with mDNS)');
  process.exit(SKIP);
}

const start = script_start('link-mdns', { limit_ms: 240_000 });
const { artefacts, state, home, root } = start;
const brain_exe = join(dirname(start.exe), 'korvane-test-brain');
// The default link port: a new user changes nothing.
const LINK_PORT = 19200;

/** A test brain announcing itself with its code; resolves once it listens. `prefix` runs it in another namespace. */
function start_brain({ prefix = [], listen, name, seed, code, log }) {
  const args = [...prefix, brain_exe, '--listen', listen, '--link-port', String(LINK_PORT), '--name', name,
    '--seed', seed.repeat(32), '--code', code, '--announce', '--log', log];
  const child = spawn(args[0], args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  const ready = new Promise((res, rej) => {
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) res();
    });
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.on('exit', (c) => rej(new Error(`the test brain ${name} ended (${c}): ${err}`)));
  });
  return { child, ready, log, name };
}

/** The brain's log: one JSON object a line. */
const events = (brain) =>
  existsSync(brain.log) ? readFileSync(brain.log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
const pair_connections = (brain) => events(brain).filter((e) => e.ev === 'conn' && e.path === '/pair').length;

/** Waits for the brain's own record of a pairing: it writes it on its thread after the node has dropped the line. */
async function paired_in_log(brain) {
  for (let i = 0; i < 200; i++) {
    if (events(brain).some((e) => e.ev === 'paired')) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${brain.name} has not recorded a pairing`);
}

const studio = start_brain({
  prefix: ['ip', 'netns', 'exec', net.KV_MDNS_NS_A, 'env', `DBUS_SYSTEM_BUS_ADDRESS=${net.KV_MDNS_BUS_A}`],
  listen: net.KV_MDNS_ADDR_A, name: 'Studio Mac', seed: '22', code: '123456', log: join(root, 'studio.jsonl'),
});
await studio.ready;
let office = null;

const pair_button = (page) => page.getByRole('button', { name: 'Сопрячь' });
const rows = (page) => page.locator('label.pick');
const row_of = (page, name) => rows(page).filter({ hasText: name });

/** Presses «Найти мак» until the wanted number of brains is listed; each search takes about a second. */
async function find_until(page, wanted) {
  for (let i = 0; i < 20 && (await rows(page).count()) < wanted; i++) {
    const find = page.getByRole('button', { name: 'Найти мак' });
    await find.waitFor({ timeout: 15_000 });
    await find.click();
    await page.getByRole('button', { name: 'Найти мак' }).waitFor({ timeout: 15_000 });
  }
  assert((await rows(page).count()) === wanted, `${await rows(page).count()} brains listed, ${wanted} expected`);
}

const open_link_tab = async (page) => {
  await page.locator('.nav button', { hasText: 'Связь с маком' }).click();
  await page.getByRole('heading', { name: 'Связь с маком', level: 2 }).waitFor({ timeout: 10_000 });
};

const env = backend_env(state, home);
const cleanup = async () => {
  for (const b of [studio, office]) if (b) b.child.kill('SIGTERM');
};

await run_session(start, { env, cleanup, init: [bridge_recorder] }, async (session) => {
  const { page, check } = session;
  await page.goto(session.address);
  await finish_wizard(page, 'Узел (мозг на другой машине)');
  await open_link_tab(page);

  await check('the announced brain is listed by its name and host, with its code taken, and nothing is sent', async () => {
    await find_until(page, 1);
    const row = row_of(page, 'Studio Mac');
    const text = await row.textContent();
    assert(text.includes(net.KV_MDNS_ADDR_A), `the row reads ${text}`);
    assert(text.includes('ждёт сопряжения'), 'no «ждёт сопряжения» badge');
    await page.getByText('Мак нашёлся и ждёт сопряжения — нажмите «Сопрячь», вводить ничего не нужно.').waitFor();
    // The only brain with a code is taken; the manual fields are not needed.
    assert(await row.locator('input[type=radio]').isChecked(), 'the only brain with a code is not chosen');
    assert((await page.getByPlaceholder('код с экрана мака').count()) === 0, 'the code field is shown');
    assert(await pair_button(page).isEnabled(), '«Сопрячь» is disabled with host and code taken');
    assert(pair_connections(studio) === 0, 'the brain was reached on /pair before «Сопрячь»');
  });

  await check('with two brains announcing a code none is chosen until the user picks a row', async () => {
    office = start_brain({
      listen: net.KV_MDNS_ADDR_B, name: 'Office Mac', seed: '33', code: '654321', log: join(root, 'office.jsonl'),
    });
    await office.ready;
    await find_until(page, 2);
    // A fresh page: the search at start finds both, from what the network has already told this machine.
    await page.reload();
    await open_link_tab(page);
    await page.waitForFunction(() => document.querySelectorAll('label.pick').length === 2, null, { timeout: 15_000 });
    await page.getByRole('button', { name: 'Найти мак' }).waitFor({ timeout: 15_000 });
    for (const [name, host] of [['Studio Mac', net.KV_MDNS_ADDR_A], ['Office Mac', net.KV_MDNS_ADDR_B]]) {
      const text = await row_of(page, name).textContent();
      assert(text.includes(host) && text.includes('ждёт сопряжения'), `the row of ${name} reads ${text}`);
    }
    assert((await page.locator('label.pick input:checked').count()) === 0, 'a brain is chosen for the user');
    assert((await page.locator('label.pick.on').count()) === 0, 'a row is marked as chosen');
    assert(await pair_button(page).isDisabled(), '«Сопрячь» is enabled before a row is picked');

    await row_of(page, 'Studio Mac').click();
    assert(await row_of(page, 'Studio Mac').locator('input[type=radio]').isChecked(), 'the picked row is not chosen');
    assert(!(await row_of(page, 'Office Mac').locator('input[type=radio]').isChecked()), 'the other row is chosen too');
    assert(await pair_button(page).isEnabled(), '«Сопрячь» stays disabled after the pick');
    await page.screenshot({ path: join(artefacts, 'link-found.png'), fullPage: true });
    assert(pair_connections(studio) === 0 && pair_connections(office) === 0,
      'a brain was reached on /pair before «Сопрячь»');
  });

  await check('«Сопрячь» pairs with the picked brain and its code, and the link comes online', async () => {
    await pair_button(page).click();
    await page.getByText('сопряжено с Studio Mac').waitFor({ timeout: 20_000 });
    assert(pair_connections(studio) === 1, `${pair_connections(studio)} connections on the brain's /pair`);
    await paired_in_log(studio);
    assert(pair_connections(office) === 0, 'the brain not picked was reached');
    const row = page.locator('ul.devices li');
    await row.first().waitFor();
    assert((await row.count()) === 1, `${await row.count()} devices listed`);
    assert((await row.first().textContent()).includes('Studio Mac'), 'the device row does not name the brain');
    await page.getByText(/^Studio Mac · онлайн, /).waitFor({ timeout: 30_000 });
    const saved = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
    assert(saved.brain_lan === net.KV_MDNS_ADDR_A, `brain_lan saved as ${saved.brain_lan}`);
    await page.screenshot({ path: join(artefacts, 'link-paired.png'), fullPage: true });
  });

  await check('«Отозвать» returns the screen to its unpaired state, with no spent code offered', async () => {
    await page.locator('ul.devices li').first().getByRole('button', { name: 'Отозвать' }).click();
    await page.locator('ul.devices li').first().getByRole('button', { name: 'Да, отозвать' }).click();
    await page.getByText('устройство отозвано').waitFor({ timeout: 10_000 });
    // A node's brain is the mac: nothing runs locally once it is revoked.
    await page.getByText('мак не сопряжён — мозга у этой машины пока нет').waitFor({ timeout: 10_000 });
    assert((await page.locator('ul.devices li').count()) === 0, 'the device is still listed');
    assert((await page.getByText(/онлайн/).count()) === 0, 'an online status is still shown');
    assert((await page.getByText('Чем занят мозг').count()) === 0, 'the brain machine card is still shown');
    // The search before the pairing is spent: the fields come back with the host kept and no code.
    assert((await rows(page).count()) === 0, 'the rows of the search before the pairing are still offered');
    await page.getByText('На маке выполните korvaned pair', { exact: false }).waitFor();
    assert((await page.getByPlaceholder('адрес мака в сети').inputValue()) === net.KV_MDNS_ADDR_A, 'the host is not kept');
    assert((await page.getByPlaceholder('код с экрана мака').inputValue()) === '', 'the spent code is kept');
    assert(await pair_button(page).isDisabled(), '«Сопрячь» is enabled without a code');
    const trusted = JSON.parse(readFileSync(join(state, 'trusted.json'), 'utf8'));
    assert(!JSON.stringify(trusted).includes('Studio Mac'), `trusted.json still holds the brain: ${JSON.stringify(trusted)}`);
    await page.screenshot({ path: join(artefacts, 'link-revoked.png'), fullPage: true });
  });

  await check('after the revoke another brain is found, picked and paired, and its link comes online', async () => {
    await find_until(page, 2);
    // The kept host marks its row, but its code is taken only when the row is clicked.
    const studio_row = row_of(page, 'Studio Mac');
    assert(await studio_row.locator('input[type=radio]').isChecked(), 'the row of the kept host is not marked');
    assert(await pair_button(page).isDisabled(), '«Сопрячь» is enabled without a code');
    await studio_row.click();
    assert(await pair_button(page).isEnabled(), 'a click on the marked row does not take its code');

    await row_of(page, 'Office Mac').click();
    assert(pair_connections(office) === 0, 'the brain was reached on /pair before «Сопрячь»');
    // An impatient double click: one pairing, and its answer is the one shown.
    const joins = async () => (await page.evaluate(() => window.__sent)).filter((s) => s.cmd === 'link_join');
    const before = (await joins()).length;
    await pair_button(page).dblclick();
    await page.getByText('сопряжено с Office Mac').waitFor({ timeout: 20_000 });
    const asked = (await joins()).slice(before);
    assert(asked.length === 1, `${asked.length} pairings asked for: ${JSON.stringify(asked)}`);
    assert(asked[0].args.host === net.KV_MDNS_ADDR_B && asked[0].args.code === '654321',
      `paired with ${JSON.stringify(asked[0].args)}`);
    assert(pair_connections(office) === 1 && pair_connections(studio) === 1, 'the wrong brain was reached on /pair');
    await paired_in_log(office);
    await page.getByText(/^Office Mac · онлайн, /).waitFor({ timeout: 30_000 });
    const saved = JSON.parse(readFileSync(join(state, 'korvane.json'), 'utf8').replace(/^\uFEFF+/, ''));
    assert(saved.brain_lan === net.KV_MDNS_ADDR_B, `brain_lan saved as ${saved.brain_lan}`);
  });
});
