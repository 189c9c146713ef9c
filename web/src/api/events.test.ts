import { describe, expect, test, vi } from 'vitest';
import { EventStream, MAX_BACKOFF_MS, MIN_BACKOFF_MS, STALE_CONNECT_MS, backoffDelay, eventsURL, parseEvent, type SocketLike, type Timers } from './events';

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  closed = false;
  constructor(readonly url: string, readonly protocols: string[]) {}
  close() { this.closed = true; }
  open() { this.onopen?.({}); }
  drop() { this.onerror?.({}); this.onclose?.({}); }
  send(data: unknown) { this.onmessage?.({ data }); }
}

class FakeTimers implements Timers {
  pending: { fn: () => void; ms: number; id: number }[] = [];
  private next = 1;
  setTimeout(fn: () => void, ms: number) { const id = this.next++; this.pending.push({ fn, ms, id }); return id; }
  clearTimeout(h: unknown) { this.pending = this.pending.filter((p) => p.id !== h); }
  fire() { const p = this.pending.shift(); p?.fn(); return p?.ms; }
  clock = 0;
  now() { return this.clock; }
}

function setup(token = '') {
  const sockets: FakeSocket[] = [];
  const timers = new FakeTimers();
  const stream = new EventStream('ws://h/ws', () => token, (url, protocols) => {
    const s = new FakeSocket(url, protocols);
    sockets.push(s);
    return s;
  }, timers);
  return { stream, sockets, timers };
}

describe('parseEvent', () => {
  test.each([
    ['{"type":"devices","data":[{"iface":"sim0"}]}', { type: 'devices', data: [{ iface: 'sim0' }] }],
    ['{"type":"devices","data":null}', { type: 'devices', data: [] }],
    ['{"type":"canlog","data":{"iface":"sim0","dir":"TX","id":40}}', { type: 'canlog', data: { iface: 'sim0', dir: 'TX', id: 40 } }],
    ['{"type":"dance-status","data":{"state":"stopped"}}', { type: 'dance-status', data: { state: 'stopped' } }],
    ['{"type":"estop","data":{"engaged":true}}', { type: 'estop', data: { engaged: true } }],
    ['{"type":"dropped","data":{"count":12,"canlog":9}}', { type: 'dropped', data: { count: 12, canlog: 9 } }],
    ['{"type":"dropped","data":{"count":"x","canlog":-1}}', { type: 'dropped', data: { count: 0, canlog: 0 } }],
    ['{"type":"dropped"}', null],
    ['{"type":"cloud-driver","data":{"iface":"sim0","user":"alice"}}', { type: 'cloud-driver', data: { iface: 'sim0', user: 'alice' } }],
    ['{"type":"cloud-driver","data":{"iface":"sim0","user":""}}', null],
    ['{"type":"cloud-driver","data":{"user":"alice"}}', null],
    ['{"type":"canlog"}', null],
    ['{"type":"unknown","data":{}}', null],
    ['not json', null],
    ['42', null],
  ])('%s', (raw, want) => {
    expect(parseEvent(raw)).toEqual(want);
  });
  test('binary messages are ignored', () => {
    expect(parseEvent(new ArrayBuffer(2))).toBeNull();
  });
});

describe('EventStream', () => {
  test('offers the subprotocol, and the token only as a subprotocol entry', () => {
    const plain = setup();
    plain.stream.start();
    expect(plain.sockets[0].url).toBe('ws://h/ws');
    expect(plain.sockets[0].protocols).toEqual(['zelvix-v1']);
    const paired = setup('abc.def');
    paired.stream.start();
    expect(paired.sockets[0].protocols).toEqual(['zelvix-v1', 'zelvix-token.abc.def']);
    expect(paired.sockets[0].url).not.toContain('abc');
  });

  test('dispatches events by type and survives a throwing listener', () => {
    const { stream, sockets } = setup();
    const got: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    stream.on('devices', () => { throw new Error('boom'); });
    stream.on('devices', (d) => got.push(`devices:${d.length}`));
    const off = stream.on('canlog', (e) => got.push(`canlog:${e.id}`));
    stream.start();
    sockets[0].open();
    sockets[0].send('{"type":"devices","data":[{},{}]}');
    sockets[0].send('{"type":"canlog","data":{"id":7}}');
    off();
    sockets[0].send('{"type":"canlog","data":{"id":8}}');
    expect(got).toEqual(['devices:2', 'canlog:7']);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });

  test('reconnects with growing, capped back-off and resets it after a successful open', () => {
    const { stream, sockets, timers } = setup();
    const states: string[] = [];
    stream.onState((s) => states.push(s));
    stream.start();
    const delays: number[] = [];
    for (let i = 0; i < 8; i++) {
      sockets[sockets.length - 1].drop();
      delays.push(timers.fire()!);
    }
    for (let i = 1; i < delays.length; i++) expect(delays[i]).toBeGreaterThanOrEqual(delays[i - 1] * 0.8);
    expect(delays[0]).toBeLessThanOrEqual(MIN_BACKOFF_MS);
    expect(Math.max(...delays)).toBeLessThanOrEqual(MAX_BACKOFF_MS);
    expect(sockets).toHaveLength(9);
    sockets[8].open();
    expect(stream.state).toBe('open');
    sockets[8].drop();
    expect(timers.fire()!).toBeLessThanOrEqual(MIN_BACKOFF_MS);
    expect(states.slice(0, 3)).toEqual(['connecting', 'closed', 'connecting']);
  });

  test('reconnectNow skips the back-off only while a retry is waiting', () => {
    const { stream, sockets, timers } = setup();
    stream.start();
    for (let i = 0; i < 5; i++) {
      sockets[sockets.length - 1].drop();
      if (i < 4) timers.fire();
    }
    expect(timers.pending).toHaveLength(1);
    stream.reconnectNow();
    expect(timers.pending).toHaveLength(0);
    expect(sockets).toHaveLength(6);
    // A fresh attempt, or an open stream: nothing to hurry.
    stream.reconnectNow();
    expect(sockets).toHaveLength(6);
    sockets[5].open();
    timers.clock += 5000;
    stream.reconnectNow();
    expect(sockets).toHaveLength(6);
    stream.stop();
    stream.reconnectNow();
    expect(sockets).toHaveLength(6);
  });

  test('reconnectNow gives up an attempt that began while the controller was away', () => {
    const { stream, sockets, timers } = setup();
    stream.start();
    timers.clock += STALE_CONNECT_MS + 1;
    stream.reconnectNow();
    expect(sockets).toHaveLength(2);
    expect(sockets[0].closed).toBe(true);
    // The old attempt's late failure no longer counts.
    sockets[0].drop();
    expect(timers.pending).toHaveLength(0);
    expect(stream.state).toBe('connecting');
    sockets[1].open();
    expect(stream.state).toBe('open');
  });

  test('stop closes the socket and cancels a pending reconnect', () => {
    const { stream, sockets, timers } = setup();
    stream.start();
    sockets[0].drop();
    expect(timers.pending).toHaveLength(1);
    stream.stop();
    expect(timers.pending).toHaveLength(0);
    expect(stream.state).toBe('closed');
    stream.start();
    sockets[1].open();
    stream.stop();
    expect(sockets[1].closed).toBe(true);
    expect(sockets).toHaveLength(2);
  });
});

test('backoffDelay grows from the minimum to the cap with bounded jitter', () => {
  expect(backoffDelay(0, () => 1)).toBe(MIN_BACKOFF_MS);
  expect(backoffDelay(0, () => 0)).toBe(MIN_BACKOFF_MS * 0.8);
  expect(backoffDelay(3, () => 1)).toBe(MIN_BACKOFF_MS * 8);
  expect(backoffDelay(50, () => 1)).toBe(MAX_BACKOFF_MS);
});

test('eventsURL follows the page scheme', () => {
  expect(eventsURL({ protocol: 'http:', host: '127.0.0.1:7081' })).toBe('ws://127.0.0.1:7081/ws');
  expect(eventsURL({ protocol: 'https:', host: 'ctl.local' })).toBe('wss://ctl.local/ws');
});

describe('controller-online messages of the cloud', () => {
  test.each([
    ['{"type":"controller-online","data":{"online":false}}', { type: 'controller-online', data: { online: false } }],
    ['{"type":"controller-online","data":{"deviceId":"abc","online":true}}', { type: 'controller-online', data: { deviceId: 'abc', online: true } }],
    ['{"type":"controller-online","data":{"online":"yes"}}', null],
    ['{"type":"controller-online"}', null],
    // The account-wide stream: the list changed, and its first message.
    ['{"type":"controllers-changed"}', { type: 'controllers-changed', data: null }],
    ['{"type":"ready"}', null],
  ])('%s', (raw, want) => {
    expect(parseEvent(raw)).toEqual(want);
  });
});
