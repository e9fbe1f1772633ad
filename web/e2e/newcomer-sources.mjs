#!/usr/bin/env node
// Browser test of what a new user meets on a fresh `korvane --headless` with no link opener: an HTML page saved as
// the iCal feed shown as an error, the Google consent address offered as a link when the browser does not open, a
// blank client refused, a second sign-in replacing the first and said once, in its card, the jobs screen saying what
// runs jobs here, the components screen naming its manifests folder, and the notice banner closed. No English system
// text on any of these screens.
// Usage: node e2e/newcomer-sources.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, finish_wizard, run_session, script_start } from './lib.mjs';

const start = script_start('newcomer-sources');
const { artefacts, state, home } = start;

const listen = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
const json = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json; charset=UTF-8' });
  res.end(JSON.stringify(value));
};

// A sign-in page where the feed should be: 200, HTML, no calendar.
const feed = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><html><body>Войдите в аккаунт</body></html>');
});
const feed_url = `http://127.0.0.1:${await listen(feed)}/calendar/ical/basic.ics`;

// Google's token endpoint: any code grant gets a long token (the listener alone decides which state is accepted).
const grants = [];
const google = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    if (req.method === 'POST' && req.url.startsWith('/token')) {
      grants.push(new URLSearchParams(body).get('grant_type'));
      return json(res, 200, { access_token: 'a1', refresh_token: '1//r', token_type: 'Bearer' });
    }
    json(res, 404, { error: { code: 404, message: 'Not Found' } });
  });
});
const google_url = `http://127.0.0.1:${await listen(google)}`;

const probe = createServer();
const login_port = await listen(probe);
await new Promise((r) => probe.close(r));

// No desktop: no application at all is known to GIO, so opening a link fails as on a bare server.
const no_apps = join(home, 'no-apps');
const manifests = join(home, 'manifests');
mkdirSync(no_apps, { recursive: true });
mkdirSync(manifests, { recursive: true });
const env = backend_env(state, home, {
  KORVANE_GOOGLE_AUTH_URL: google_url,
  KORVANE_GOOGLE_TOKEN_URL: google_url,
  KORVANE_GOOGLE_API_URL: google_url,
  KORVANE_GOOGLE_LOGIN_PORT: String(login_port),
  KORVANE_MANIFESTS: manifests,
  XDG_DATA_DIRS: no_apps,
});
delete env.DBUS_SESSION_BUS_ADDRESS;  // the secrets in this run's state folder

const card = (page, heading) => page.locator('.card', { has: page.getByRole('heading', { name: heading, exact: true }) });
async function open_tab(page, label) {
  await page.locator('.nav button', { hasText: label }).first().click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}
// The browser's call back to the listener: the page's text, or null while nothing listens.
async function redirect(state_value) {
  try {
    const r = await fetch(`http://127.0.0.1:${login_port}/?state=${encodeURIComponent(state_value)}&code=4%2Fcode-7`);
    return await r.text();
  } catch {
    return null;
  }
}
async function consent_href(google_card, not) {
  const link = google_card.getByRole('link', { name: 'страница согласия Google' });
  await link.waitFor({ timeout: 10000 });
  let href = await link.getAttribute('href');
  for (let i = 0; i < 100 && href === not; i++) {
    await new Promise((r) => setTimeout(r, 50));
    href = await link.getAttribute('href');
  }
  return href;
}

await run_session(start, { env, cleanup: async () => { feed.close(); google.close(); } }, async ({ page, address, check }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(address);
  await finish_wizard(page, 'Диктофон');
  await open_tab(page, 'Источники');
  const google_card = card(page, 'Запись в календарь');

  await check('a blank client id is refused in Russian and nothing is offered to open', async () => {
    await google_card.getByPlaceholder('секрет клиента OAuth (Client secret)').fill('secret-7');
    await google_card.getByRole('button', { name: 'Войти в Google' }).click();
    await page.getByText('вход в Google не начат: впишите client id и client secret вашего клиента OAuth').waitFor({ timeout: 5000 });
    assert((await google_card.getByRole('link').count()) === 0, 'a consent link is shown for a refused sign-in');
    await assert_no_english(page, 'sources, blank client');
  });

  let first = null;
  await check('where the browser does not open, the consent address is a link to open by hand', async () => {
    await google_card.getByPlaceholder('id клиента OAuth (Client ID)').fill(' client-7.apps ');
    await google_card.getByRole('button', { name: 'Войти в Google' }).click();
    first = await consent_href(google_card, null);
    assert(first.startsWith(`${google_url}/o/oauth2/v2/auth?client_id=client-7.apps&`), first);
    await google_card.getByText('Браузер сам не открылся').waitFor();
    await assert_no_english(page, 'sources, consent link');
  });

  await check('a second sign-in replaces the first: its state is accepted and Google is connected', async () => {
    await google_card.getByRole('button', { name: 'Войти в Google' }).click();
    const second = await consent_href(google_card, first);
    assert(second && second !== first, 'the second sign-in shows no address of its own');
    const state_of = (href) => new URL(href).searchParams.get('state');
    // The new listener takes the port over right after the answer: until then the call back may find nobody.
    let page_text = null;
    for (let i = 0; i < 200 && !(page_text ?? '').includes('Доступ выдан'); i++) {
      page_text = await redirect(state_of(second));
      if (!(page_text ?? '').includes('Доступ выдан')) await new Promise((r) => setTimeout(r, 50));
    }
    // The tab answers before the token exchange: it sends the user to the window for the outcome.
    assert((page_text ?? '').includes('видно в окне Korvane'), `the second state was answered: ${page_text}`);
    await page.getByText('Google подключён: календарь можно менять').waitFor({ timeout: 20000 });
    assert(grants.length === 1 && grants[0] === 'authorization_code', JSON.stringify(grants));
    assert((await page.getByText('локальный адрес занят').count()) === 0, 'the busy address was reported');
  });

  await check('the sign-in is said once, in its card, and the top bar\'s notice closes', async () => {
    const said = await page.getByText('Google подключён: календарь можно менять').count();
    assert(said === 1, `the sign-in's outcome is said ${said} times`);
    await page.locator('.topbar').getByRole('button', { name: 'Проверить' }).click();
    const banner = page.locator('.content > p.explain', { hasText: 'проверено' });
    await banner.waitFor({ timeout: 10000 });
    await banner.getByRole('button', { name: 'Закрыть сообщение' }).click();
    await banner.waitFor({ state: 'detached', timeout: 5000 });
  });

  await check('an HTML page saved as the feed is an error, not an empty day', async () => {
    const calendar = card(page, 'Календарь');
    await calendar.locator('input[type=password]').fill(feed_url);
    await calendar.getByRole('button', { name: 'Сохранить' }).click();
    await calendar.locator('.card-head').getByText('не читается', { exact: true }).waitFor({ timeout: 10000 });
    const box = card(page, 'Проверка');
    await box.getByRole('button', { name: 'Проверить сейчас' }).click();
    await box.getByText('по ссылке пришёл не календарь iCal').waitFor({ timeout: 10000 });
    assert((await box.getByText('Встреч на сегодня нет.').count()) === 0, 'the HTML page read as an empty day');
    await assert_no_english(page, 'sources, HTML feed');
    await page.screenshot({ path: join(artefacts, 'newcomer-sources.png'), fullPage: true });
  });

  await check('the jobs screen says once, above the list, what makes jobs run here', async () => {
    await open_tab(page, 'Задачи');
    const hint = page.getByText('нет ни локальной модели, ни сопряжённого мака');
    await hint.waitFor({ timeout: 5000 });
    assert((await hint.count()) === 1, 'the hint is shown more than once');
    const above = await page.evaluate(() => {
      const line = [...document.querySelectorAll('p.dim')].find((p) => p.textContent.includes('нет ни локальной модели'));
      const first_card = document.querySelector('.content section.card');
      return !!line && (!first_card || !!(line.compareDocumentPosition(first_card) & Node.DOCUMENT_POSITION_FOLLOWING));
    });
    assert(above, 'the hint is not a grey line above the list');
    await assert_no_english(page, 'jobs');
  });

  await check('the components screen names its manifests folder and how a manifest gets there', async () => {
    await open_tab(page, 'Компоненты');
    await page.getByText('Компонентов пока нет').waitFor({ timeout: 5000 });
    await page.locator('code', { hasText: manifests }).waitFor({ timeout: 5000 });
    await page.getByText('файл с расширением .json').waitFor();
    await assert_no_english(page, 'components');
    await page.screenshot({ path: join(artefacts, 'newcomer-components.png'), fullPage: true });
  });
});
