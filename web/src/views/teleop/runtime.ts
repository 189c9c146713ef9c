// Loads the hand-tracking runtime at run time. It is served next to the app
// under vendor/mediapipe/ (copied there by the build, never bundled and
// never fetched from elsewhere) and its script defines `window.Hands`,
// which in turn fetches its WebAssembly and models from the same folder.
import type { Hands, HandsConfig } from '@mediapipe/hands';

export const RUNTIME_DIR = './vendor/mediapipe/';

type HandsConstructor = new (config?: HandsConfig) => Hands;

declare global {
  interface Window {
    Hands?: HandsConstructor;
  }
}

let loading: Promise<HandsConstructor> | null = null;

export function loadHandsRuntime(): Promise<HandsConstructor> {
  if (window.Hands) return Promise.resolve(window.Hands);
  if (loading) return loading;
  loading = new Promise<HandsConstructor>((resolve, reject) => {
    const script = document.createElement('script');
    script.src = RUNTIME_DIR + 'hands.js';
    script.async = true;
    script.onload = () => {
      if (window.Hands) resolve(window.Hands);
      else reject(new Error('手部追踪运行库已加载，但没有提供 Hands'));
    };
    script.onerror = () => {
      script.remove();
      reject(new Error(`无法加载手部追踪运行库（${RUNTIME_DIR}hands.js）`));
    };
    document.head.appendChild(script);
  });
  // A failed load may be retried (e.g. after the controller came back).
  loading.catch(() => (loading = null));
  return loading;
}

export function createHands(Ctor: HandsConstructor): Hands {
  return new Ctor({ locateFile: (file: string) => RUNTIME_DIR + file });
}
