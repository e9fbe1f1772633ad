import { describe, expect, it } from 'vitest';
import { no_dialog_text, world_to_show } from './worlds';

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
      'выбрать файл можно только в окне Korvane, а она запущена без экрана. Фото для «Боря» можно положить и руками: ' +
        'файл JPEG, PNG или WebP по пути /s/миры/Лес/персонажи/Боря.jpg — портрет появится, когда мир откроется снова.',
    );
  });
});
