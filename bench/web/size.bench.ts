// Size of the production build: the main script and the stylesheet that
// index.html loads, raw and gzip-compressed (zlib's default level, which is
// what a server compressing on the fly typically uses), plus the lazily
// loaded chunks.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { expect, test } from 'vitest';
import { kib, report, webDir } from './common';

test('bundle size of the production build', () => {
  const dir = webDir();
  if (!dir) throw new Error('set BENCH_WEB_DIR to a `vite build` output directory (scripts/bench_web.sh does)');
  const html = readFileSync(join(dir, 'index.html'), 'utf8');
  const script = /<script[^>]+src="\.?\/?(assets\/[^"]+\.js)"/.exec(html)?.[1];
  const style = /<link[^>]+href="\.?\/?(assets\/[^"]+\.css)"/.exec(html)?.[1];
  expect(script, 'index.html loads a module script').toBeTruthy();
  expect(style, 'index.html loads a stylesheet').toBeTruthy();

  const measure = (rel: string) => {
    const buf = readFileSync(join(dir, rel));
    return { raw: buf.length, gz: gzipSync(buf).length };
  };
  const js = measure(script!);
  const css = measure(style!);
  const lazy = readdirSync(join(dir, 'assets'))
    .filter((f) => f.endsWith('.js') && `assets/${f}` !== script)
    .map((f) => ({ f, ...measure(`assets/${f}`) }));
  const lazyRaw = lazy.reduce((a, x) => a + x.raw, 0);
  const lazyGz = lazy.reduce((a, x) => a + x.gz, 0);
  report(`bundle size (${dir})`, [
    [`main script ${script}`, `${kib(js.raw)}, gzip ${kib(js.gz)}`],
    [`stylesheet ${style}`, `${kib(css.raw)}, gzip ${kib(css.gz)}`],
    [`lazy chunks (${lazy.length})`, `${kib(lazyRaw)}, gzip ${kib(lazyGz)}`],
    ['index.html', kib(statSync(join(dir, 'index.html')).size)],
  ]);
  expect(js.gz).toBeLessThan(js.raw);
});
