// Whether this page may open a camera, and readable texts for the ways that
// opening it fails.

export interface CameraEnvironment {
  /** window.isSecureContext */
  secure: boolean;
  /** navigator.mediaDevices?.getUserMedia exists */
  hasMediaDevices: boolean;
  /** location.hostname, for the message */
  host: string;
}

export type CameraAvailability = { ok: true } | { ok: false; reason: 'insecure' | 'unsupported'; text: string };

/**
 * Browsers hand out cameras only to secure contexts: pages served over
 * HTTPS or from the local machine (localhost, 127.0.0.1). A controller
 * opened over plain HTTP from another computer gets no camera at all, and
 * the browser does not even ask; say so instead of failing obscurely.
 */
export function cameraAvailability(env: CameraEnvironment): CameraAvailability {
  if (!env.secure) {
    return {
      ok: false,
      reason: 'insecure',
      text: `浏览器只允许 HTTPS 页面或本机页面（localhost）使用摄像头。当前页面通过不加密的 HTTP 从 ${env.host || '其他地址'} 打开，因此无法启动摄像头。请改用控制器的 https:// 地址，或在控制器本机上通过 http://localhost 打开本页。`,
    };
  }
  if (!env.hasMediaDevices) {
    return { ok: false, reason: 'unsupported', text: '此浏览器不支持访问摄像头（没有 mediaDevices.getUserMedia）。请使用新版 Chrome、Edge、Firefox 或 Safari。' };
  }
  return { ok: true };
}

/** A message for a failed getUserMedia call. */
export function cameraErrorText(err: unknown): string {
  const name = (err as { name?: string } | null)?.name ?? '';
  const message = (err as { message?: string } | null)?.message ?? String(err);
  switch (name) {
    case 'NotAllowedError':
    case 'PermissionDeniedError':
    case 'SecurityError':
      return '摄像头权限被拒绝。请在浏览器地址栏左侧的站点设置中允许本页使用摄像头，然后重新启动。';
    case 'NotFoundError':
    case 'DevicesNotFoundError':
    case 'OverconstrainedError':
      return '没有找到可用的摄像头。请连接摄像头后重试。';
    case 'NotReadableError':
    case 'TrackStartError':
    case 'AbortError':
      return '摄像头无法打开：它可能正被其他程序占用。请关闭占用摄像头的程序后重试。';
    default:
      return `无法打开摄像头：${message}`;
  }
}
