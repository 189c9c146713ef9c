import { describe, expect, test } from 'vitest';
import { ApiClient, ApiError, TOKEN_KEY, type FetchLike, type KeyValueStore } from './client';

class MemoryStore implements KeyValueStore {
  map = new Map<string, string>();
  getItem(k: string) { return this.map.get(k) ?? null; }
  setItem(k: string, v: string) { this.map.set(k, v); }
  removeItem(k: string) { this.map.delete(k); }
}

interface Call { url: string; init: RequestInit }

function fakeFetch(status: number, body: string, calls: Call[] = []): FetchLike {
  return async (url, init) => {
    calls.push({ url, init: init ?? {} });
    return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
  };
}

describe('ApiClient envelopes', () => {
  test.each([
    // status, body, expected status, expected message
    [404, '{"code":1,"message":"设备不存在或未识别: can9"}\n', 404, '设备不存在或未识别: can9'],
    [409, '{"code":1,"message":"手势舞版本冲突: \\"a\\" 当前版本=3，提交版本=2，请重新加载后再保存"}', 409, '手势舞版本冲突: "a" 当前版本=3，提交版本=2，请重新加载后再保存'],
    [200, '{"code":1,"message":"odd but failed"}', 200, 'odd but failed'],
    [500, '{"code":1}', 500, '请求失败（HTTP 500）'],
    [404, '404 page not found\n', 404, '请求失败（HTTP 404）：404 page not found'],
    [200, 'not json', 200, '控制服务返回了无法识别的应答'],
  ])('status %i with %s fails with the controller message', async (status, body, wantStatus, wantMessage) => {
    const api = new ApiClient(fakeFetch(status, body), new MemoryStore());
    const err = await api.devices().then(() => null, (e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(wantStatus);
    expect(err.message).toBe(wantMessage);
  });

  test('success returns data, and a bare success returns undefined', async () => {
    const devices = [{ iface: 'sim0', protocol: 'CAN', model: 'R2', side: 'left', online: true }];
    const api = new ApiClient(fakeFetch(200, JSON.stringify({ code: 0, data: devices })), new MemoryStore());
    expect(await api.devices()).toEqual(devices);
    const bare = new ApiClient(fakeFetch(200, '{"code":0}\n'), new MemoryStore());
    expect(await bare.enable('sim0')).toBeUndefined();
  });

  test('a network failure becomes an ApiError with status 0', async () => {
    const api = new ApiClient(async () => { throw new TypeError('Failed to fetch'); }, new MemoryStore());
    const err = await api.info().then(() => null, (e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(0);
    // A Chinese message throughout, without the browser's English text.
    expect(err.message).toBe('无法连接控制服务：网络不通或控制服务未运行');
  });

  test('every answer, failures included, tells that the controller is reachable', async () => {
    let reached = 0;
    const api = new ApiClient(fakeFetch(500, '{"code":1,"message":"x"}\n'), new MemoryStore());
    api.onReachable = () => reached++;
    await api.enable('sim0').catch(() => undefined);
    expect(reached).toBe(1);
    const down = new ApiClient(async () => { throw new TypeError('Failed to fetch'); }, new MemoryStore());
    down.onReachable = () => reached++;
    await down.enable('sim0').catch(() => undefined);
    expect(reached).toBe(1);
  });
});

describe('ApiClient requests', () => {
  test('paths are percent-encoded per segment and bodies are JSON', async () => {
    const seen: Call[] = [];
    const api2 = new ApiClient(fakeFetch(200, '{"code":0}', seen), new MemoryStore(), 'http://h');
    await api2.playGesture('can 0', '握拳/快');
    await api2.setJoints('sim0', '', [0, 0.5, 1]);
    await api2.readState('sim1', 'position');
    await api2.canCommand('sim0', 'clear-errors', 'write', [1, 1]);
    expect(seen.map((c) => `${c.init.method} ${c.url}`)).toEqual([
      'POST http://h/api/devices/can%200/gestures/%E6%8F%A1%E6%8B%B3%2F%E5%BF%AB/play',
      'POST http://h/api/devices/sim0/joints',
      'GET http://h/api/devices/sim1/state?kind=position',
      'POST http://h/api/devices/sim0/can-commands/clear-errors',
    ]);
    expect(JSON.parse(seen[1].init.body as string)).toEqual({ mode: '', values: [0, 0.5, 1] });
    expect(JSON.parse(seen[3].init.body as string)).toEqual({ operation: 'write', values: [1, 1] });
    expect((seen[2].init.headers as Record<string, string>)['Content-Type']).toBeUndefined();
  });

  test('the bearer token is sent only once paired, and the client id is stable', async () => {
    const store = new MemoryStore();
    const seen: Call[] = [];
    const api = new ApiClient(fakeFetch(200, '{"code":0}', seen), store);
    await api.devices();
    api.setToken('tok-123');
    expect(store.getItem(TOKEN_KEY)).toBe('tok-123');
    await api.devices();
    api.setToken('');
    await api.devices();
    const headers = seen.map((c) => c.init.headers as Record<string, string>);
    expect(headers.map((h) => h['Authorization'])).toEqual([undefined, 'Bearer tok-123', undefined]);
    expect(new Set(headers.map((h) => h['X-Zelvix-Client'])).size).toBe(1);
    // Header values must be ISO-8859-1 or fetch refuses the request.
    for (const h of headers) for (const v of Object.values(h)) expect(v).toMatch(/^[\x20-\x7e]*$/);
  });
});

test('a refused token (401) asks for pairing again; a refusal without a token does not', async () => {
  let calls = 0;
  const store = new MemoryStore();
  const api = new ApiClient(fakeFetch(401, '{"code":1,"message":"需要先与控制服务配对"}'), store);
  api.onUnauthorized = () => calls++;
  await expect(api.devices()).rejects.toMatchObject({ status: 401, message: '需要先与控制服务配对' });
  expect(calls).toBe(0);
  api.setToken('revoked');
  await expect(api.devices()).rejects.toMatchObject({ status: 401 });
  expect(calls).toBe(1);
  const forbidden = new ApiClient(fakeFetch(403, '{"code":1,"message":"请求来源未获允许"}'), store);
  forbidden.onUnauthorized = () => calls++;
  await expect(forbidden.devices()).rejects.toMatchObject({ status: 403 });
  expect(calls).toBe(1);
});
