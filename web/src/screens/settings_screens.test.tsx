import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { child_path, format_size, journal_verb, parent_path } from './files';
import { SecretRow, verdict_text } from './keys';
import { guest_bot_line } from './access';
import type { GuestBotState } from './access';
import { format_model_price, group_roles, model_options, prompt_rows, prompt_saved_text } from './models';
import type { ModelRoleView } from './models';

describe('files screen', () => {
  it('gives sizes in bytes, kilobytes and megabytes, rounding halves up', () => {
    expect([0, 1, 1023, 1024, 1536, 1048575, 5767168].map(format_size)).toEqual([
      '',
      '1 Б',
      '1023 Б',
      '1 КБ',
      '2 КБ',
      '1024 КБ',
      '6 МБ',
    ]);
    expect(format_size(undefined)).toBe('');
  });

  it('walks down into folders and back up to the root', () => {
    const a = child_path('', 'A');
    const ab = child_path(a, 'B');
    expect([a, ab, parent_path(ab), parent_path(parent_path(ab))]).toEqual(['A', 'A/B', 'A', '']);
  });

  it('names the journal verbs and passes unknown ones through', () => {
    expect(['write', 'read', 'delete', 'mkdir', 'restore', 'chmod', 'toString'].map(journal_verb)).toEqual([
      'записал',
      'прочитал',
      'удалил',
      'создал папку',
      'вернул',
      'chmod',
      'toString',
    ]);
  });
});

describe('keys screen', () => {
  it('words the verdicts, with an empty detail when the answer has none', () => {
    expect(verdict_text({ result: 'ok' })).toBe('Ключ рабочий.');
    expect(verdict_text({ result: 'no-credit' })).toBe('Деньги кончились: ');
    expect(verdict_text({ result: 'no-credit', detail: 'пусто' })).toBe('Деньги кончились: пусто');
    expect(verdict_text({ result: 'bad-key', detail: 'отозван' })).toBe('Ключ не подошёл: отозван');
    expect(verdict_text({ result: 'unknown', detail: 'запрос не прошёл: не удалось соединиться' })).toBe(
      'сеть недоступна — ключ не проверен: запрос не прошёл: не удалось соединиться',
    );
    expect(verdict_text({ result: 'unknown', detail: 'ответ 500: сбой' })).toBe('Ключ не проверен: ответ 500: сбой');
    // a provider that stays silent is no missing network
    for (const detail of ['провайдер не ответил за 20 с', 'запрос не прошёл: сервер не ответил вовремя']) {
      expect(verdict_text({ result: 'unknown', detail })).toMatch(new RegExp(`^Ключ не проверен: ${detail}\\. Сеть может быть ни при чём`));
      expect(verdict_text({ result: 'unknown', detail })).not.toContain('сеть недоступна');
    }
  });

  const row = (over: Record<string, unknown>) =>
    renderToStaticMarkup(
      SecretRow({
        s: { name: 'K', label: 'Ключ К', present: true, verifiable: true, working: true },
        canTest: true,
        busy: false,
        open: false,
        value: '',
        setValue: () => {},
        toggle: () => {},
        save: () => {},
        test: () => {},
        notice: null,
        ...over,
      }),
    );

  it('says where a signed-in key comes from instead of offering to type it', () => {
    const html = row({
      s: { name: 'GOOGLE_REFRESH_TOKEN', label: 'Google (разрешение на календарь)', present: false, verifiable: false, working: true },
    });
    expect(html).toContain('даёт вход через Google на вкладке «Источники»');
    expect(html).not.toContain('Задать');
  });

  it('offers the test only for a present verifiable key of the first list', () => {
    expect(row({})).toContain('Проверить');
    expect(row({ canTest: false })).not.toContain('Проверить');
    const absent = row({ s: { name: 'K', label: 'Ключ К', present: false, verifiable: true, working: true } });
    expect(absent).not.toContain('Проверить');
    expect(absent).toContain('Задать');
    expect(absent).toContain('не задан');
    expect(row({})).toContain('Заменить');
  });

  it('shows the input row only while open, with a blank value unsavable', () => {
    expect(row({})).not.toContain('<input');
    const open = row({ open: true, value: '   ' });
    expect(open).toContain('placeholder="Новое значение для Ключ К"');
    expect(open).toMatch(/<button disabled class="accent">Сохранить<\/button>/);
    expect(row({ open: true, value: 'x', busy: true })).toContain('Сохраняю…');
  });
});

describe('models and prompts screens', () => {
  it('prices per thousand below a cent, in dollars above, the unit alone at zero', () => {
    expect(format_model_price({ price: 0.003, unit: 'токенов' })).toBe('3.0 $ за тысячу токенов');
    expect(format_model_price({ price: 0.01, unit: 'картинка' })).toBe('0.01 $ картинка');
    expect(format_model_price({ price: 0, unit: 'бесплатно' })).toBe('бесплатно');
    expect(format_model_price({ price: 1.005, unit: 'минута' })).toBe('1.01 $ минута');
    // a unit that says its measure itself takes the price as it is
    expect(format_model_price({ price: 0.006, unit: 'за минуту записи' })).toBe('0.006 $ за минуту записи');
    expect(format_model_price({ price: 0.0025, unit: 'за секунду' })).toBe('0.0025 $ за секунду');
  });

  const role = (key: string, over: Partial<ModelRoleView> = {}): ModelRoleView => ({
    key,
    title: key,
    about: '',
    model: 'm1',
    changed: false,
    choices: [
      { model: 'm1', price: 0, unit: 'u', note: 'n1' },
      { model: '', price: 0, unit: 'u', note: 'n2' },
    ],
    ...over,
  });

  it('groups roles in table order, skips absent keys and puts unknown ones under the rest', () => {
    const groups = group_roles([role('x.y'), role('встреча.саммари'), role('разговор.запасная'), role('встреча.расшифровка')]);
    expect(groups.map((g) => [g.name, g.roles.map((r) => r.key)])).toEqual([
      ['Разговор', ['разговор.запасная']],
      ['Встречи', ['встреча.расшифровка', 'встреча.саммари']],
      ['Остальное', ['x.y']],
    ]);
    expect(group_roles([]).length).toBe(0);
  });

  it('adds an own-model entry when no candidate has the current model, and names the empty candidate', () => {
    const listed = model_options(role('a'));
    expect(listed.selected).toBe(0);
    expect(listed.options.map((o) => o.text)).toEqual(['m1 · u · n1', '— без запасной — · u · n2']);
    const own = model_options(role('a', { model: 'mine' }));
    expect(own.options[0]).toEqual({ model: null, text: 'mine (своя)' });
    expect(own.selected).toBe(0);
    expect(own.options.map((o) => o.model)).toEqual([null, 'm1', '']);
    expect(model_options(role('a', { model: '' })).selected).toBe(1);
  });

  it('sizes the text area between 3 and 12 lines', () => {
    expect(prompt_rows('a\nb')).toBe(3);
    expect(prompt_rows('a\nb\nc\nd')).toBe(5);
    expect(prompt_rows(Array(20).fill('x').join('\n'))).toBe(12);
  });

  it('words a save by whether the sent text has anything but blanks', () => {
    expect(prompt_saved_text('  \n ')).toBe('Вернул исходное правило.');
    expect(prompt_saved_text(' a ')).toBe('Правило сохранено — работает со следующей просьбы.');
  });
});

describe('access screen', () => {
  it('words the guest bot poll under its card, and nothing while no bot runs', () => {
    const cases: [GuestBotState | null, ReturnType<typeof guest_bot_line>][] = [
      [null, null],
      [{ state: 'off' }, null],
      [{ state: 'waiting' }, { text: 'Бот подключается к телеграму…', failed: false }],
      [{ state: 'reached' }, { text: 'Телеграм отвечает — бот на связи.', failed: false }],
      [
        { state: 'failed', failure: 'не удалось соединиться: соединение отклонено — 127.0.0.1:9' },
        {
          text: 'Бот не достучался до телеграма: не удалось соединиться: соединение отклонено — 127.0.0.1:9. Пробует снова сам.',
          failed: true,
        },
      ],
      [{ state: 'failed', failure: 'нет сети.' }, { text: 'Бот не достучался до телеграма: нет сети. Пробует снова сам.', failed: true }],
    ];
    for (const [state, line] of cases) expect(guest_bot_line(state)).toEqual(line);
  });
});
