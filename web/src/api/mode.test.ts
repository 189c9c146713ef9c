import { describe, expect, test } from 'vitest';
import { ApiClient, TOKEN_KEY, type FetchLike, type KeyValueStore } from './client';
import { CloudClient } from './cloud';
import { EventStream, type SocketLike } from './events';
import { CLOUD_TOKEN_KEY, controllerTarget, detectMode, enrolmentOptions, viewAvailable } from './mode';

class MemoryStore implements KeyValueStore {
  map = new Map<string, string>();
  getItem(k: string) { return this.map.get(k) ?? null; }
  setItem(k: string, v: string) { this.map.set(k, v); }
  removeItem(k: string) { this.map.delete(k); }
}

function answering(status: number, body: string, contentType: string): FetchLike {
  return async () => new Response(body, { status, headers: { 'Content-Type': contentType } });
}

describe('detectMode', () => {
  test.each([
    ['the cloud health answer', answering(200, '{"code":0,"data":{"status":"ok"}}\n', 'application/json; charset=utf-8'), 'cloud'],
    ['a controller serving its page', answering(200, '<!doctype html><title>x</title>', 'text/html; charset=utf-8'), 'local'],
    ['a JSON 404', answering(404, '{"code":1,"message":"接口不存在"}', 'application/json; charset=utf-8'), 'local'],
    ['JSON that is not the health answer', answering(200, '{"code":0,"data":{"status":"busy"}}', 'application/json'), 'local'],
    ['broken JSON', answering(200, '{"code":0', 'application/json'), 'local'],
    ['no answer', (async () => { throw new TypeError('Failed to fetch'); }) as FetchLike, 'local'],
  ])('%s means %s', async (_, fetchFn, want) => {
    expect(await detectMode(fetchFn)).toBe(want);
  });

  test('asks the page origin for /healthz', async () => {
    const urls: string[] = [];
    await detectMode(async (url) => { urls.push(url); return new Response('x'); });
    expect(urls).toEqual(['/healthz']);
  });
});

describe('controllerTarget', () => {
  test('the local console talks to its own controller with the pairing token', () => {
    expect(controllerTarget('local', { protocol: 'https:', host: 'hand.local:7081' })).toEqual({
      apiBase: '', eventsURL: 'wss://hand.local:7081/ws', subprotocol: 'zelvix-v1', tokenPrefix: 'zelvix-token.', tokenKey: TOKEN_KEY,
    });
  });

  test('the cloud console relays to one controller and watches its events at the cloud', () => {
    expect(controllerTarget('cloud', { protocol: 'http:', host: '127.0.0.1:8090' }, 'ctl/1 a')).toEqual({
      apiBase: '/api/v1/devices/ctl%2F1%20a/relay',
      eventsURL: 'ws://127.0.0.1:8090/api/v1/devices/ctl%2F1%20a/events',
      subprotocol: 'zelvix-cloud-v1',
      tokenPrefix: 'zelvix-cloud-token.',
      tokenKey: CLOUD_TOKEN_KEY,
    });
  });

  test('requests and the event stream follow the target, the token only in the subprotocol entry', async () => {
    const store = new MemoryStore();
    store.setItem(TOKEN_KEY, 'pairing');
    store.setItem(CLOUD_TOKEN_KEY, 'session');
    const calls: { url: string; auth: string | null }[] = [];
    const fetchFn: FetchLike = async (url, init) => {
      calls.push({ url, auth: new Headers(init?.headers).get('Authorization') });
      return new Response('{"code":0,"data":[]}', { status: 200 });
    };
    const api = new ApiClient(fetchFn, store);
    const sockets: { url: string; protocols: string[] }[] = [];
    const stream = new EventStream('ws://h/ws', () => api.token(), (url, protocols) => {
      sockets.push({ url, protocols });
      return { onopen: null, onclose: null, onerror: null, onmessage: null, close() {} } as SocketLike;
    });

    await api.devices();
    stream.start();
    const t = controllerTarget('cloud', { protocol: 'http:', host: 'cloud:8090' }, 'abc');
    api.useTarget(t.apiBase, t.tokenKey);
    stream.retarget(t.eventsURL, t.subprotocol, t.tokenPrefix);
    await api.devices();
    stream.restart();

    expect(calls).toEqual([
      { url: '/api/devices', auth: 'Bearer pairing' },
      { url: '/api/v1/devices/abc/relay/api/devices', auth: 'Bearer session' },
    ]);
    expect(sockets).toEqual([
      { url: 'ws://h/ws', protocols: ['zelvix-v1', 'zelvix-token.pairing'] },
      { url: 'ws://cloud:8090/api/v1/devices/abc/events', protocols: ['zelvix-cloud-v1', 'zelvix-cloud-token.session'] },
    ]);
    expect(sockets.every((s) => !s.url.includes('session'))).toBe(true);
  });
});

describe('failures through the relay', () => {
  test.each([
    // status, relayed by the controller, cloud text, what the view shows
    [504, false, 'context deadline exceeded', '控制器未在时限内应答（云端中继超时）：context deadline exceeded'],
    [502, false, '本地响应超过云中继大小限制', '云端中继失败：本地响应超过云中继大小限制'],
    [503, false, '控制器当前不在线', '控制器当前不在线'],
    [404, false, '控制器不存在', '控制器不存在'],
    [504, true, 'a controller answer', 'a controller answer'],
    [400, true, '参数无效', '参数无效'],
  ])('%i (controller answer: %s)', async (status, relayed, message, want) => {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (relayed) headers['X-Zelvix-Relay'] = 'cloud';
    const api = new ApiClient(async () => new Response(JSON.stringify({ code: 1, message }), { status, headers }), new MemoryStore());
    const t = controllerTarget('cloud', { protocol: 'http:', host: 'cloud' }, 'abc');
    api.useTarget(t.apiBase, t.tokenKey);
    await expect(api.devices()).rejects.toMatchObject({ status, message: want });
  });

  test('the local console shows the controller text as it is', async () => {
    const api = new ApiClient(async () => new Response('{"code":1,"message":"超时"}', { status: 504 }), new MemoryStore());
    await expect(api.devices()).rejects.toMatchObject({ status: 504, message: '超时' });
  });
});

describe('cloud client', () => {
  test('keeps the session token from sign-in and clears it on 401 and at sign-out', async () => {
    const store = new MemoryStore();
    let next: { status: number; body: string } = { status: 200, body: '{"code":0,"data":{"token":"tok","account":{"id":"a","username":"admin","displayName":"admin","role":"admin","createdAt":""}}}' };
    const sent: { method: string; url: string; auth: string | null }[] = [];
    const c = new CloudClient(async (url, init) => {
      sent.push({ method: init?.method ?? 'GET', url, auth: new Headers(init?.headers).get('Authorization') });
      return new Response(next.body, { status: next.status });
    }, store);
    let refused = 0;
    c.http.onUnauthorized = () => { refused++; c.setToken(''); };

    const acct = await c.login('admin', 'pw');
    expect(acct.username).toBe('admin');
    expect(store.getItem(CLOUD_TOKEN_KEY)).toBe('tok');
    expect(store.getItem(TOKEN_KEY)).toBeNull();

    next = { status: 401, body: '{"code":1,"message":"请先登录"}' };
    await expect(c.devices()).rejects.toMatchObject({ status: 401, message: '请先登录' });
    expect(refused).toBe(1);
    expect(c.token()).toBe('');

    store.setItem(CLOUD_TOKEN_KEY, 'tok2');
    next = { status: 200, body: '{"code":0}' };
    await c.logout();
    expect(c.token()).toBe('');
    expect(sent.at(-1)).toEqual({ method: 'DELETE', url: '/api/v1/session', auth: 'Bearer tok2' });
  });

  test('shows the limiter text of a refused sign-in', async () => {
    const c = new CloudClient(answering(429, '{"code":1,"message":"登录尝试过多，请稍后重试"}', 'application/json'), new MemoryStore());
    await expect(c.login('admin', 'x')).rejects.toMatchObject({ status: 429, message: '登录尝试过多，请稍后重试' });
    expect(c.token()).toBe('');
  });
});

test('the cloud console hides only the views it never relays', () => {
  expect(['devices', 'control', 'canlog', 'gestures', 'dances', 'teleop', 'access'].filter((v) => !viewAvailable('cloud', v))).toEqual(['access']);
  expect(viewAvailable('local', 'access')).toBe(true);
});

test('enrolment options keep a code that begins with a dash an option value', () => {
  expect(enrolmentOptions('http://127.0.0.1:8090', '-abc_DEF')).toBe('--cloud-url=http://127.0.0.1:8090 --cloud-enrollment-code=-abc_DEF');
});
