// Which program served this page, and where the controller views send their
// requests and open their event stream accordingly.
//
// The same console is compiled into the controller (`dashboard`) and into
// the cloud service (`cloud`). It finds out at start which one it came
// from by asking the origin for `GET /healthz`: only the cloud has that
// route, and it answers with the envelope {"code":0,"data":{"status":"ok"}}.
// A controller answers that path with the console's page, so anything else
// (HTML, an error, no answer) means the local console.
import { TOKEN_KEY, type FetchLike } from './client';
import { SUBPROTOCOL, TOKEN_PROTOCOL_PREFIX } from './events';

export type ConsoleMode = 'local' | 'cloud';

/** Local storage key of the cloud session token (the pairing token has its own). */
export const CLOUD_TOKEN_KEY = 'zelvix.cloudToken';
export const CLOUD_SUBPROTOCOL = 'zelvix-cloud-v1';
export const CLOUD_TOKEN_PROTOCOL_PREFIX = 'zelvix-cloud-token.';

export async function detectMode(fetchFn: FetchLike): Promise<ConsoleMode> {
  try {
    const res = await fetchFn('/healthz', { cache: 'no-store' });
    if (!res.ok || !(res.headers.get('Content-Type') ?? '').startsWith('application/json')) return 'local';
    const env = (await res.json()) as { code?: unknown; data?: { status?: unknown } };
    return env?.code === 0 && env.data?.status === 'ok' ? 'cloud' : 'local';
  } catch {
    return 'local';
  }
}

/** Where the controller views talk to: the API prefix and the event stream. */
export interface ControllerTarget {
  /** Prefix of every controller route ('' for the page's own controller). */
  apiBase: string;
  eventsURL: string;
  subprotocol: string;
  tokenPrefix: string;
  /** Local storage key of the bearer token these requests carry. */
  tokenKey: string;
}

function wsOrigin(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}`;
}

/**
 * The target for the local console, or for controller `id` through the
 * cloud: its routes under the relay prefix, its events on the cloud's
 * stream with the session token as a subprotocol entry.
 */
export function controllerTarget(mode: ConsoleMode, loc: { protocol: string; host: string }, id = ''): ControllerTarget {
  if (mode === 'local') {
    return { apiBase: '', eventsURL: `${wsOrigin(loc)}/ws`, subprotocol: SUBPROTOCOL, tokenPrefix: TOKEN_PROTOCOL_PREFIX, tokenKey: TOKEN_KEY };
  }
  const dev = `/api/v1/devices/${encodeURIComponent(id)}`;
  return {
    apiBase: `${dev}/relay`,
    eventsURL: `${wsOrigin(loc)}${dev}/events`,
    subprotocol: CLOUD_SUBPROTOCOL,
    tokenPrefix: CLOUD_TOKEN_PROTOCOL_PREFIX,
    tokenKey: CLOUD_TOKEN_KEY,
  };
}

/** The cloud's one event stream for all of the signed-in account's controllers. */
export function accountEventsURL(loc: { protocol: string; host: string }): string {
  return `${wsOrigin(loc)}/api/v1/events`;
}

/** Views whose controller routes the cloud never relays (access and pairing). */
export function viewAvailable(mode: ConsoleMode, view: string): boolean {
  return mode === 'local' || view !== 'access';
}

/** The `dashboard` options that enrol a controller with this cloud. */
export function enrolmentOptions(cloudURL: string, code: string): string {
  // "=" keeps a code that begins with "-" from reading as an option.
  return `--cloud-url=${cloudURL} --cloud-enrollment-code=${code}`;
}
