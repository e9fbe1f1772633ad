#!/usr/bin/env node
// Browser test of what a new user is told on a fresh `korvane --headless`, at the window's width (900 px) and at
// 1280 px: a settings call taken and never answered ends the start mark with a text and «Повторить»; the wizard's
// buttons and the sidebar's update channel stay on screen at 900×720 in every mode; the recorder's overview puts its
// own tiles first and says what its card and tiles find (a failed install not installed, no tools, no brain); the
// keys, models, access, jobs, dashboards and sources screens say nothing that is not so; and the same at 1280 px.
// Usage: node e2e/newcomer-walk-true.mjs <path to korvane> [artefact folder]. Exits 77 only when chromium is missing.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, assert_no_english, backend_env, machine_step_ready, restart_with, run_session, script_start } from './lib.mjs';

const start = script_start('newcomer-walk-true', { limit_ms: 280_000 });
const { artefacts, state, home } = start;

// One tool of the recorder's mode whose installer fails, as a package server that is down.
const manifests = join(home, 'manifests');
mkdirSync(manifests, { recursive: true });
writeFileSync(join(manifests, 'tool.json'), JSON.stringify({
  id: 'rec-tool', name: 'Инструмент записи', kind: 'tool', modes: ['recorder'],
  install: { cmd: { cmd: 'sh', args: ['-c', 'echo "нет сети" >&2; exit 1'] } },
  probe: { path: join(home, 'нет-такого-файла') },
}));
// A page the agent left, as it writes them.
mkdirSync(join(state, 'дашборды'), { recursive: true });
writeFileSync(join(state, 'дашборды', 'Погода.html'), '<h1>Погода</h1><p>−5 °C, снег</p>');
const env = backend_env(state, home, { KORVANE_MANIFESTS: manifests, KORVANE_RUNTIME: join(home, 'runtime') });
delete env.DBUS_SESSION_BUS_ADDRESS;  // the keys in this run's secrets.env

const nav = (page, label) => page.locator('.nav button', { hasText: label }).first().click();
async function open_tab(page, label) {
  await nav(page, label);
  await page.getByRole('heading', { name: label, level: 1 }).waitFor({ timeout: 5000 });
}

/** Whether the element is wholly inside the viewport and is what is drawn at its centre (nothing covers it). */
const on_screen = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return inside && (top === el || el.contains(top));
  });

/** The visible inputs whose placeholder is wider than the room the input gives it. */
const cut_placeholders = (page) =>
  page.evaluate(() => {
    const c = document.createElement('canvas').getContext('2d');
    return [...document.querySelectorAll('input[placeholder]')]
      .filter((i) => i.offsetParent !== null && !i.value)
      .map((i) => {
        const s = getComputedStyle(i);
        c.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const room = i.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        return c.measureText(i.placeholder).width > room + 0.5 ? i.placeholder : null;
      })
      .filter(Boolean);
  });


// The page's wait for the settings, shortened for the run (the page reads it from its global object).
const short_wait = () => {
  globalThis.korvaneSettingsWaitMs = 2000;
};

await run_session(start, { env, init: [short_wait] }, async (session) => {
  const { page, check } = session;
  await page.setViewportSize({ width: 900, height: 720 });

  await check('a settings call never answered ends the start mark with what failed, and «Повторить» goes on', async () => {
    // The first socket's answer to the settings call it carried in its address is held back for good.
    let held = null;
    await page.routeWebSocket(/\/bridge/, (ws) => {
      const server = ws.connectToServer();
      const calls = new URL(ws.url()).searchParams.get('calls') ?? '';
      const early = calls.split(',').find((c) => c.endsWith(':get_config'));
      if (held === null && early) held = Number(early.split(':')[0]);
      if (held === -1) return;
      server.onMessage((m) => {
        try {
          if (JSON.parse(m).id === held) return;
        } catch {
          /* an event or a frame of another form */
        }
        ws.send(m);
      });
    });
    await page.goto(session.address);
    const late = page.locator('.settings-late');
    await late.getByText('Korvane не ответила на запрос настроек за 2 с').waitFor({ timeout: 10_000 });
    assert(held !== null, 'the settings call did not ride in the socket address');
    await assert_no_english(page, 'the settings that never came');
    await late.getByRole('button', { name: 'Повторить' }).click();
    await machine_step_ready(page, 20_000);
    held = -1;  // later sockets (the next page's first call has the same id) pass untouched
  });

  const wizard_buttons = async (labels, where) => {
    for (const label of labels)
      assert(await on_screen(page.getByRole('button', { name: label, exact: true })), `${where}: «${label}» is not on screen`);
  };

  await check('at 900×720 the wizard\'s buttons show on every step of every mode without scrolling', async () => {
    await page.reload();
    await machine_step_ready(page, 20_000);
    await wizard_buttons(['Дальше'], 'the machine step');
    await page.getByRole('button', { name: 'Дальше' }).click();
    for (const mode of ['Всё на этой машине', 'Узел', 'Диктофон']) {
      await page.locator('label.choice', { hasText: mode }).click();
      if (mode === 'Диктофон') await page.locator('.recorder-needs').waitFor({ timeout: 5000 });
      await wizard_buttons(['Назад', 'Дальше'], `the mode step of «${mode}»`);
      await page.getByRole('button', { name: 'Дальше' }).click();
      await page.getByRole('heading', { name: 'Ключи провайдеров' }).waitFor();
      await wizard_buttons(['Назад', 'Готово — запустить'], `the keys step of «${mode}»`);
      await page.screenshot({ path: join(artefacts, `wizard-keys-${mode}.png`) });
      if (mode !== 'Диктофон') await page.getByRole('button', { name: 'Назад' }).click();
    }
    const t0 = Date.now();
    await page.getByRole('button', { name: 'Готово — запустить' }).click();
    await page.getByRole('heading', { name: 'Обзор', level: 1 }).waitFor({ timeout: 10_000 });
    console.log(`     «Готово — запустить» to the overview in recorder mode: ${Date.now() - t0} ms`);
  });

  for (const width of [900, 1280]) {
    await check(`at ${width} px the update channel stays at the bottom of the sidebar and the Google fields are whole`, async () => {
      await page.setViewportSize({ width, height: 720 });
      await open_tab(page, 'Обзор');
      assert(await on_screen(page.locator('#channel')), 'the update channel\'s selector is not on screen');
      const box = await page.locator('#channel').boundingBox();
      assert(box.y + box.height > 720 - 40, `the selector stands at ${box.y}, not at the bottom`);
      await open_tab(page, 'Источники');
      await page.getByPlaceholder('секрет клиента OAuth (Client secret)').waitFor();
      const cut = await cut_placeholders(page);
      assert(cut.length === 0, `placeholders cut at ${width} px: ${cut.join('; ')}`);
    });
  }
  await page.setViewportSize({ width: 900, height: 720 });

  await check('the recorder\'s overview puts its own tiles first and says what its card and tiles find', async () => {
    await open_tab(page, 'Компоненты');
    const tool = page.locator('section.card', { has: page.getByRole('heading', { name: 'Инструмент записи', exact: true }) });
    await tool.getByRole('button', { name: 'Установить' }).click();
    await tool.getByText('установщик завершился с ошибкой (код 1): нет сети').waitFor({ timeout: 15_000 });
    assert(!(await tool.textContent()).includes('exit code'), 'the install\'s reason is in English');
    await open_tab(page, 'Обзор');
    const tiles = page.locator('.tiles .tile');
    const titles = (await tiles.locator('.top').allTextContents()).map((t) => t.trim());
    assert(JSON.stringify(titles) === JSON.stringify(['Запись встреч', 'Компоненты', 'Агент', 'Связь с маком']), `tiles: ${titles}`);
    const components = await tiles.nth(1).textContent();
    assert(components.includes('1 не установлен'), `the components tile: ${components}`);
    const row = page.locator('ul.rows li', { hasText: 'Инструмент записи' });
    await row.getByText('не установлен').waitFor({ timeout: 5000 });
    assert(!(await row.textContent()).includes('сломан'), `the card's row: ${await row.textContent()}`);
    await page.screenshot({ path: join(artefacts, 'overview-recorder.png') });
  });

  await check('the keys screen says where the keys are, keeps the sign-in key untyped and the later keys honest', async () => {
    await open_tab(page, 'Ключи');
    await page.getByText('secrets.env', { exact: false }).first().waitFor({ timeout: 5000 });
    const google = page.locator('[data-secret=GOOGLE_REFRESH_TOKEN]');
    await google.getByText('даёт вход через Google на вкладке «Источники»').waitFor();
    assert((await google.getByRole('button', { name: 'Задать' }).count()) === 0, 'the Google sign-in key is offered to be typed');
    const screen = await page.locator('.content').textContent();
    assert(!screen.includes('озвучка роликов, чтение'), 'the later keys\' note names voicing, whose key works');
    await page.getByPlaceholder('http://логин:пароль@адрес:порт').fill('http://127.0.0.1:9');
    await page.locator('.card .row', { has: page.getByPlaceholder('http://логин:пароль@адрес:порт') }).getByRole('button', { name: 'Сохранить' }).click();
    const saved = page.locator('p.explain', { hasText: 'Прокси сохранён' });
    await saved.waitFor({ timeout: 10_000 });
    assert(!(await saved.textContent()).includes('Перезапустите мозг'), `the proxy's note: ${await saved.textContent()}`);
    await assert_no_english(page, 'the keys screen');
  });

  await check('the models, access, jobs and dashboards screens say only what is so on a recorder with no mac', async () => {
    await open_tab(page, 'Нейронки');
    await page.locator('[data-role="встреча.облако"]').waitFor({ timeout: 5000 });
    const models = await page.locator('.content').textContent();
    for (const wrong of ['Считает мак', 'считает мак', 'за тысячу за'])
      assert(!models.includes(wrong), `the models screen says «${wrong}»`);
    assert(models.includes('0.006 $ за минуту записи'), 'the cloud transcription\'s price is not per minute');
    await open_tab(page, 'Доступы');
    await page.getByRole('heading', { name: 'Добавить человека' }).waitFor();
    assert(!(await page.locator('.content').textContent()).includes('договаривались'), 'the access screen names an agreement');
    await open_tab(page, 'Задачи');
    const line = page.locator('.content > p.muted').first();
    await line.getByText('локальной модели на этой машине нет').waitFor({ timeout: 5000 });
    assert(!(await line.textContent()).includes('иначе локальная модель'), `the jobs line: ${await line.textContent()}`);
    // «На отдельный экран» of a page, then of the panels: what failed, and the same in a browser tab.
    await open_tab(page, 'Дашборды');
    const refused = page.locator('.window-refused');
    const said = 'Отдельное окно не открылось — окна недоступны: Korvane запущена без экрана.';
    for (const [where, query] of [['the page', '?dashboard=1&pages=%D0%9F%D0%BE%D0%B3%D0%BE%D0%B4%D0%B0'], ['the panels', '?dashboard=1']]) {
      if (where === 'the panels') await page.locator('.tabs').getByRole('button', { name: 'Конструктор' }).click();
      else await page.getByRole('heading', { name: 'Погода', level: 2 }).waitFor({ timeout: 10_000 });
      await page.getByRole('button', { name: 'На отдельный экран' }).first().click();
      await refused.getByText(said).waitFor({ timeout: 5000 });
      const href = await refused.getByRole('link').getAttribute('href');
      assert(new URL(href).search === query, `${where}: the refusal's address is ${href}`);
      // The key stays off the screen; the button beside the address copies it whole, the key included.
      const shown = await refused.getByRole('link').textContent();
      assert(!shown.includes('token') && href.includes('#token='), `${where}: the refusal shows ${shown} for ${href}`);
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(href).origin });
      await refused.getByRole('button', { name: 'Скопировать адрес' }).click();
      await refused.getByText('Адрес с ключом запуска скопирован').waitFor({ timeout: 5000 });
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert(copied === href, `${where}: copied ${copied}`);
      await assert_no_english(page, `the refusal of ${where}`);
    }
  });

  await check('a machine that does everything itself with no brain running does not say its brain runs', async () => {
    await restart_with(session, state, (c) => (c.mode = 'standalone'));
    const link_tile = page.locator('.tiles .tile', { hasText: 'Связь с маком' });
    await link_tile.getByText('мак не сопряжён, а мозг этой машины не запущен').waitFor({ timeout: 10_000 });
    assert(!(await page.locator('.content').textContent()).includes('работает локально'), 'the overview says the brain runs here');
    const first = (await page.locator('.tiles .tile .top').first().textContent()).trim();
    assert(first === 'Агент', `the first tile of the whole machine: ${first}`);
  });
});
