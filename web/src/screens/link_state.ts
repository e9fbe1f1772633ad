// The link screen's state (and the overview's tile of it): the link with the mac, the search for one, pairing and
// revoking.
import { useCallback, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { first_call } from '../first_calls';
import { POLL_SLOW_MS, answered, useAtStart, usePoll } from '../frame_state';
import { dedupe_setter, error_text } from '../helpers';
import type { Config, FoundBrain, LinkView, Mode } from '../types';

// The pairing message while `link_join` runs; «Сопрячь» waits for its answer.
export const pairing_now = 'идёт сопряжение…';

/** What a screen says of the link before its first state has come: neither paired nor not, only being looked at. */
export const link_checking = 'проверяю связь…';

/** The link of a machine that has paired nothing, as its state will say: no mac, no device, nothing raised. */
export const NO_PAIRING: LinkView = { brain: null, devices: [], address: null, status: null };

/**
 * The link as the screens draw it: its state once that has come; before it, a machine the trust list shows no mac
 * paired with (`paired` false) is not paired, for there is nothing to check. Null only while it is not known.
 */
export function known_link(link: LinkView | null, paired: boolean | null): LinkView | null {
  return link ?? (paired === false ? NO_PAIRING : null);
}

/** The status of a link whose mac no longer knows this device; it names the way out. */
export const device_refused = 'мак не знает это устройство';

/** Whether the paired mac refuses this device: no reconnect helps, only a new pairing. */
export function link_refused(link: LinkView | null): boolean {
  return !!link?.brain && (link.status ?? '').startsWith(device_refused);
}

/**
 * The link's dot: green only while the paired mac is on line, red while the mac refuses this device, amber while
 * the link is being raised again, grey otherwise (nothing paired, the channel not raised, offline, or the state not
 * known yet).
 */
export function link_dot(link: LinkView | null): string {
  const status = link?.brain ? (link.status ?? '') : '';
  if (status.startsWith('онлайн')) return 'var(--accent)';
  if (link_refused(link)) return 'var(--red)';
  if (status.startsWith('подключаюсь') || status.startsWith('переподключаюсь')) return 'var(--amber)';
  return 'var(--off)';
}

export function useLink(setMode: (m: Mode) => void) {
  const [link, setLink] = useState<LinkView | null>(() => answered<LinkView>('link_state') ?? null);
  const [found, setFound] = useState<FoundBrain[] | null>(null);
  const [looking, setLooking] = useState(false);
  const [brainHost, setBrainHost] = useState('');
  const [brainCode, setBrainCode] = useState('');
  const [pairing, setPairing] = useState<string | null>(null);
  const [discoveryHint, setDiscoveryHint] = useState<string | null>(null);
  const dedupedLink = useRef(dedupe_setter(setLink)).current;
  // Whether a mac is paired, from the trust list alone (the runner's answer), while the link's state is on its way.
  const [paired, setPaired] = useState<boolean | null>(() => answered<{ paired?: unknown }>('jobs_runner')?.paired === false ? false : null);

  // `atStart`: the search the first load starts by itself. Its failure (no discovery daemon on this machine) is
  // no fault of the user's: a calm hint, where a search the user asked for shows its failure as usual.
  const lookForMacs = useCallback(async (atStart = false) => {
    setLooking(true);
    try {
      const list = await invoke<FoundBrain[]>('link_discover');
      setDiscoveryHint(null);
      setFound(list);
      // Never a guess between two open pairing windows: the user picks the row then.
      const withCode = list.filter((b) => b.code);
      const pick = withCode.length === 1 ? withCode[0] : withCode.length === 0 && list.length === 1 ? list[0] : undefined;
      if (pick) {
        setBrainHost(pick.host);
        if (pick.code) setBrainCode(pick.code);
      }
    } catch (e) {
      if (atStart) {
        setDiscoveryHint(error_text(e));
      } else {
        setDiscoveryHint(null);
        setPairing(error_text(e));
        setFound([]);
      }
    } finally {
      setLooking(false);
    }
  }, []);

  useAtStart((alive) => {
    first_call<{ paired?: unknown }>('jobs_runner').then(
      (r) => alive() && setPaired(r?.paired === false ? false : r?.paired === true ? true : null),
      () => {},
    );
    first_call<LinkView>('link_state').then(
      (v) => {
        if (!alive()) return;
        setLink(v);
        if (!v || !v.brain) void lookForMacs(true);
      },
      () => {},
    );
  });
  usePoll(() => {
    invoke<LinkView>('link_state').then(dedupedLink, () => {});
  }, POLL_SLOW_MS);

  // One pairing at a time: a second press would spend the code again and replace the answer by its failure.
  const joining = useRef(false);
  const pair = async () => {
    if (joining.current) return;
    joining.current = true;
    setPairing(pairing_now);
    try {
      const dev = await invoke<{ name: string }>('link_join', { host: brainHost, code: brainCode });
      setPairing(`сопряжено с ${dev.name}`);
      setBrainCode('');
      // The brain's pairing window closed with this pairing, so the search's codes are spent: after a revoke the
      // screen starts from the fields, never from a row whose code no longer opens anything.
      setFound(null);
      setLink(await invoke<LinkView>('link_state'));
    } catch (e) {
      setPairing(error_text(e));
    } finally {
      joining.current = false;
    }
  };

  const revoke = async (fingerprint: string) => {
    try {
      await invoke('link_revoke', { fingerprint });
      setLink(await invoke<LinkView>('link_state'));
      setPairing('устройство отозвано');
    } catch (e) {
      setPairing(error_text(e));
    }
  };

  const becomeNode = async () => {
    try {
      const c = await invoke<Config>('set_mode', { mode: 'node' });
      setMode(c.mode);
    } catch {
      /* nothing is shown */
    }
  };

  return {
    link: known_link(link, paired),
    found,
    looking,
    brainHost,
    setBrainHost,
    brainCode,
    setBrainCode,
    pairing,
    pair,
    lookForMacs: () => void lookForMacs(),
    discoveryHint,
    revoke,
    becomeNode,
  };
}
