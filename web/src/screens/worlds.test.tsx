import { describe, expect, it } from 'vitest';
import { no_dialog_text, portrait_done_text, world_to_show } from './worlds';

describe('worlds screen', () => {
  it.each([
    ['the world asked for', ['А', 'Б'], 'Б', 'А', 'А', 'Б'],
    ['the world shown now', ['А', 'Б'], undefined, 'Б', 'А', 'Б'],
    ['after a reload, the one shown last', ['А', 'Б', 'В'], undefined, null, 'В', 'В'],
    ['a stored world that is gone gives the first', ['А', 'Б'], undefined, null, 'Старый', 'А'],
    ['nothing stored gives the first', ['А', 'Б'], undefined, null, null, 'А'],
    ['no worlds, none', [], undefined, null, 'А', undefined],
  ] as const)('shows %s', (_, list, asked, shown, stored, want) =>
    expect(world_to_show([...list], asked, shown, stored)).toBe(want),
  );

  it('without a dialog names the file a portrait is looked up in', () => {
    const hero = { name: 'Боря', appearance: '', wardrobe: '', portrait: null, portrait_file: '/s/миры/Лес/персонажи/Боря.jpg' };
    const text = no_dialog_text('выбрать файл можно только в окне Korvane, а она запущена без экрана', hero);
    expect(text).toBe(
      'выбрать файл можно только в окне Korvane, а она запущена без экрана. Фото героя «Боря» можно положить и руками: ' +
        'файл JPEG, PNG или WebP по пути /s/миры/Лес/персонажи/Боря.jpg — портрет появится, когда мир откроется снова.',
    );
  });

  it.each([
    ['no bot', null, 'Портрет героя «Аня» готов, лист для кастинга — при нём.'],
    [
      'nobody holds «Встречи»',
      { state: 'nobody', error: null, to: null },
      'Портрет героя «Аня» готов, лист для кастинга — при нём. В телеграм его слать некому: портрет уходит тому, у ' +
        'кого в «Кому открыто» есть «Встречи» (экран «Доступы»).',
    ],
    ['sent', { state: 'sent', error: null, to: { id: '111', name: 'Оля' } }, 'Портрет героя «Аня» готов — он же ушёл в телеграм (кому: «Оля», id 111).'],
    ['sent to one without a name', { state: 'sent', error: null, to: { id: '111', name: ' ' } }, 'Портрет героя «Аня» готов — он же ушёл в телеграм (кому: id 111).'],
    [
      'failed',
      { state: 'failed', error: 'чат не найден', to: { id: '111', name: 'Оля' } },
      'Портрет героя «Аня» готов, но в телеграм не ушёл (кому: «Оля», id 111): чат не найден.',
    ],
    ['still sending', { state: 'sending', error: null, to: { id: '111', name: 'Оля' } }, 'Портрет героя «Аня» готов; в телеграм он ещё отправляется (кому: «Оля», id 111).'],
  ] as const)('after a portrait says where the photo went: %s', (_, telegram, want) =>
    expect(portrait_done_text('Аня', telegram === null ? null : { ...telegram, to: telegram.to ? { ...telegram.to } : null })).toBe(want),
  );
});
