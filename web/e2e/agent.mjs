#!/usr/bin/env node
// Browser test of the agent screen against a real `korvane --headless` whose router asks the stand-in gateway
// (korvane-fake-gateway, pieces 1.5 s apart) with a device identity made here. Usage:
// node e2e/agent.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assert, backend_env, finish_wizard, korvane_call, run_session, script_start } from './lib.mjs';

const start = script_start('agent', { limit_ms: 180_000 });
const { artefacts, state, home } = start;

// The runtime's identity: an Ed25519 key in a PKCS#8 PEM, the device token beside it.
const pem = generateKeyPairSync('ed25519').privateKey.export({ type: 'pkcs8', format: 'pem' });
const identity = join(home, '.openquobb-korvane', 'identity');
mkdirSync(identity, { recursive: true });
writeFileSync(join(identity, 'device.json'), JSON.stringify({ deviceId: 'dev-e2e', privateKeyPem: pem }));
writeFileSync(join(identity, 'device-auth.json'), JSON.stringify({ tokens: { operator: { token: 'tok' } } }));
writeFileSync(join(home, 'device.pem'), pem);

const gateway = spawn(
  join(dirname(start.exe), 'korvane-fake-gateway'),
  ['--port', '0', '--device-key', join(home, 'device.pem'), '--delta-gap-ms', '1500'],
  { stdio: ['ignore', 'pipe', 'inherit'] },
);
const port = await new Promise((res, rej) => {
  let out = '';
  const t = setTimeout(() => rej(new Error('the fake gateway printed no port')), 10_000);
  gateway.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/listening (\d+)/);
    if (m) {
      clearTimeout(t);
      res(m[1]);
    }
  });
});
const stop_gateway = () =>
  new Promise((res) => {
    if (gateway.exitCode !== null || gateway.signalCode !== null) return res();
    gateway.once('exit', res);
    gateway.kill('SIGTERM');
  });

const env = backend_env(state, home, { KORVANE_GATEWAY_PORT: port });
const call = korvane_call(start.call_exe, env);

/** Every text the extra agent element shows while a question is answered, in order, each once in a row. */
const stream_watch = () => {
  window.__streamed = [];
  new MutationObserver(() => {
    const button = document.querySelector('.ask button');
    if (!button || button.textContent !== 'Не ждать') return;
    if (button.disabled) window.__stopDisabled = true;
    const turns = document.querySelectorAll('.turns .turn');
    const last = turns[turns.length - 1];
    if (!last || !last.classList.contains('agent')) return;
    // The answer's own text: the wait's line under a streamed answer is left out, its seconds read as one wait.
    const note = last.querySelector('.note');
    const text = last.textContent.slice(0, last.textContent.length - (note ? note.textContent.length : 0)).replace(/^Думает… \d+ с$/, 'Думает…');
    if (window.__streamed[window.__streamed.length - 1] !== text) window.__streamed.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

const head = (page) => page.locator('section.card', { has: page.locator('.turns') }).locator('.card-head');

await run_session(start, { env, init: [stream_watch], cleanup: stop_gateway }, async ({ page, address, check }) => {
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  await page.locator('.nav').getByRole('button', { name: 'Агент', exact: true }).click();

  await check('the head follows brain_ready: the runtime answers its health check', async () => {
    await head(page).getByRole('heading', { name: 'мозг на связи' }).waitFor({ timeout: 15_000 });
    const dot = await head(page).locator('.dot').getAttribute('style');
    assert(dot.includes('var(--accent)'), `dot style ${dot}`);
    await page.getByText('Спросите что-нибудь — разговор общий с Telegram и маком.').waitFor();
  });

  await check('the answer grows under the question piece by piece, then shows whole with its note', async () => {
    const input = page.getByPlaceholder('Спросить агента');
    await input.fill('привет');
    await input.press('Enter');
    await page.locator('.turn.human', { hasText: 'привет' }).waitFor();
    assert((await input.inputValue()) === '', 'the input was not emptied');
    const button = page.locator('.ask button');
    // The answer's note names its model; the streaming element's note is the wait's line.
    const answer = page.locator('.turn.agent', { has: page.locator('.note', { hasText: 'anthropic/' }) });
    await answer.waitFor({ timeout: 30_000 });
    // While it thought, the button offered to stop waiting (the watch records only then), always enabled; read from
    // the record, as the answer may be whole before the test looks.
    const streamed = await page.evaluate(() => window.__streamed);
    assert(JSON.stringify(streamed) === JSON.stringify(['Думает…', 'При', 'Привет!']), `streamed ${JSON.stringify(streamed)}`);
    assert(!(await page.evaluate(() => window.__stopDisabled)), '«Не ждать» was disabled while the agent thought');
    const note = await answer.locator('.note').textContent();
    assert(/^anthropic\/claude-haiku-4-5 · короткий вопрос · \d+\.\d с · 0\.0027 \$$/.test(note), `note ${note}`);
    assert((await answer.textContent()) === `Привет!${note}`, `answer ${await answer.textContent()}`);
    assert((await page.locator('.turns .turn').count()) === 2, 'the streaming element stayed');
    assert((await button.textContent()) === 'Спросить', 'the button stayed busy');
  });

  await check("the head shows the month's sum the backend counts", async () => {
    const spending = await call('brain_spending', {});
    assert(spending.spent === 0.0027, `spent ${spending.spent}`);
    await head(page).locator('.dim', { hasText: '0.00 $ за месяц' }).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artefacts, 'agent.png'), fullPage: true });
  });

  await check('with the runtime gone the answer is an error bubble and the dot goes off', async () => {
    await stop_gateway();
    const input = page.getByPlaceholder('Спросить агента');
    await input.fill('ещё раз');
    await page.locator('.ask button', { hasText: 'Спросить' }).click();
    const bubble = page.locator('.turn.error');
    await bubble.waitFor({ timeout: 30_000 });
    const text = await bubble.textContent();
    assert(text.startsWith('мозг не отвечает: '), `error ${text}`);
    await head(page).getByRole('heading', { name: 'мозг не запущен' }).waitFor({ timeout: 20_000 });
    const dot = await head(page).locator('.dot').getAttribute('style');
    assert(dot.includes('var(--off)'), `dot style ${dot}`);
  });
});
