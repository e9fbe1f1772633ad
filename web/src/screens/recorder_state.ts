// The recordings screen's state (and the overview's tile of it): the recorder, the meetings folder and the
// processed meetings, polled fast while the frame is shown.
import { useRef, useState } from 'react';
import { dialog, invoke, opener } from '../bridge';
import { first_answer, first_call } from '../first_calls';
import { POLL_FAST_MS, answered, useAtStart, usePoll } from '../frame_state';
import { dedupe_setter, error_text } from '../helpers';
import type { FolderInfo, ProcessedMeeting, RecorderStatus } from '../types';

/** How long the first screen waits for the recorder's first answer before it is drawn without it. */
export const RECORDER_WAIT_MS = 1500;

export function useRecorder(setNotice: (text: string) => void) {
  const [recorder, setRecorder] = useState<RecorderStatus | null>(() => answered<RecorderStatus>('recorder_status') ?? null);
  // Whether the recorder's first answer is in (or its wait is over): the overview is drawn only then.
  const [known, setKnown] = useState(() => first_answer('recorder_status') !== undefined);
  const [folder, setFolder] = useState<FolderInfo | null>(() => answered<FolderInfo>('meetings_folder') ?? null);
  const [meetings, setMeetings] = useState<ProcessedMeeting[]>([]);
  // Whether the meetings' list has come: until then a count of them is not known (null), and false when the first
  // read failed (a later answer still brings it).
  const [meetingsRead, setMeetingsRead] = useState<boolean | null>(null);
  const deduped = useRef({ recorder: dedupe_setter(setRecorder), meetings: dedupe_setter(setMeetings) }).current;

  const readMeetings = () =>
    invoke<ProcessedMeeting[]>('processed_meetings').then(
      (v) => {
        deduped.meetings(v);
        setMeetingsRead(true);
      },
      () => setMeetingsRead((r) => r ?? false),
    );

  useAtStart((alive) => {
    first_call<FolderInfo>('meetings_folder').then((v) => alive() && setFolder(v), () => {});
    // The recorder's state at once, not only from the first tick of the fast poll; the wait for it is bounded.
    const done = () => alive() && setKnown(true);
    first_call<RecorderStatus>('recorder_status').then((v) => {
      if (alive()) deduped.recorder(v);
      done();
    }, done);
    // The meetings at once too, not one fast tick later: a count drawn before them would read «0».
    readMeetings();
    const anyway = setTimeout(done, RECORDER_WAIT_MS);
    return () => clearTimeout(anyway);
  });
  usePoll(() => {
    invoke<RecorderStatus>('recorder_status').then(deduped.recorder, () => {});
    readMeetings();
  }, POLL_FAST_MS);

  const recordNow = async () => {
    try {
      setRecorder(await invoke<RecorderStatus>('record_now'));
    } catch (e) {
      setNotice(`Не начать запись: ${error_text(e)}`);
    }
  };

  const stopRecording = async () => {
    try {
      setRecorder(await invoke<RecorderStatus>('stop_recording'));
    } catch (e) {
      setNotice(`Не остановить запись: ${error_text(e)}`);
    }
  };

  // The folder from the desktop's dialog; where there is none (no window), the screen asks for it as text.
  // The refusal's text, or null once the folder is set; the typed path shows it beside its field.
  const saveFolder = async (path: string): Promise<string | null> => {
    try {
      setFolder(await invoke<FolderInfo>('set_meetings_folder', { path }));
      return null;
    } catch (e) {
      return error_text(e);
    }
  };

  const chooseFolder = async (): Promise<'type' | undefined> => {
    let path: unknown;
    try {
      path = await dialog.open({ directory: true, title: 'Куда писать встречи' });
    } catch {
      return 'type';
    }
    if (typeof path === 'string') {
      const refused = await saveFolder(path);
      if (refused) setFolder((f) => (f ? { ...f, warning: refused } : f));
    }
    return undefined;
  };

  const openArtifact = async (path: string) => {
    try {
      await opener.open_path(path);
    } catch (e) {
      setNotice(`Не открыть ${path}: ${error_text(e)}`);
    }
  };

  const meetingAction = async (cmd: string, args: Record<string, unknown>, after?: string) => {
    try {
      setMeetings(await invoke<ProcessedMeeting[]>(cmd, args));
      if (after) setNotice(after);
    } catch (e) {
      setNotice(error_text(e));
    }
  };

  return {
    recorder,
    known,
    folder,
    meetings,
    meetingsRead,
    recordNow,
    stopRecording,
    chooseFolder,
    saveFolder,
    openArtifact,
    retry: (id: string) => meetingAction('retry_meeting', { id }),
    reprocess: (id: string) => meetingAction('reprocess_meeting', { id }),
    reprocessAll: () => meetingAction('reprocess_all_meetings', {}, 'Встречи поставлены в очередь на переразбор'),
  };
}
