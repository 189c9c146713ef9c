// Test helper: the built-in model descriptors as the controller serves them.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Descriptor } from '../../api/types';

const dir = fileURLToPath(new URL('../../../../config/descriptors/', import.meta.url));

export function descriptor(model: string): Descriptor {
  return JSON.parse(readFileSync(dir + model + '.json', 'utf8')) as Descriptor;
}

export function catalogue(): Descriptor[] {
  return readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(readFileSync(dir + f, 'utf8')) as Descriptor);
}
