// Screens whose full versions come with the settings work: each shows its heading and what it is for, and the
// part of its state that is already cheap to read, until the complete screen replaces it.
import type { Level } from '../types';

function Placeholder({ title, text }: { title: string; text: string }) {
  return (
    <section className="card">
      <h2>{title}</h2>
      <p className="muted">{text}</p>
    </section>
  );
}

const level_labels: Record<Level, string> = { 'read-only': 'Только чтение', project: 'Своя папка', full: 'Весь корень' };

export function FilesScreen({ level }: { level: Level; setLevel: (l: Level) => void }) {
  return (
    <Placeholder
      title="Права агента"
      text={`Всё, что агент делает с файлами, происходит внутри одной папки. Сейчас агенту открыто: «${level_labels[level] ?? level}».`}
    />
  );
}

export function KeysScreen({ onNode }: { onNode: boolean }) {
  return (
    <Placeholder
      title="Ключи"
      text={
        onNode
          ? 'Эта машина — узел, а платит за модели мак. Введённый здесь ключ уезжает на мак и применяется там.'
          : 'Ключи лежат в хранилище этой машины: Credential Manager на Windows, Keychain на маке.'
      }
    />
  );
}

export function ModelsScreen() {
  return <Placeholder title="Нейронки" text="Кто отвечает в чате, кто слушает встречи, кто рисует." />;
}

export function PromptsScreen() {
  return <Placeholder title="Промпты" text="Правила, которые дописываются к просьбам к моделям." />;
}
