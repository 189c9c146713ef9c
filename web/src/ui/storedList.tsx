// The shared scaffolding of the views that list stored records (gestures,
// dances): loading the list with its error, the reading/empty states, and a
// delete that asks first, reports, closes an editor open on the deleted
// record and reloads.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../api/client';
import { notify } from '../state';
import { Empty, ErrorBox, confirmDialog, useAction } from './components';

export interface StoredList<T> {
  list: T[] | null; // null until the first answer
  error: string | null;
  load: () => Promise<void>;
}

export function useStoredList<T>(fetch: () => Promise<T[] | null | undefined>): StoredList<T> {
  const [list, setList] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      setList((await fetch()) ?? []);
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => {
    void load();
  }, []);
  return { list, error, load };
}

export interface DeleteRecordOptions {
  kind: string; // what the user calls the record: 手势, 手势舞
  question: (name: string) => string;
  remove: (name: string) => Promise<unknown>;
  // After a successful delete, before the list reloads.
  onDeleted: (name: string) => void;
  reload: () => Promise<void>;
}

export function useDeleteRecord(o: DeleteRecordOptions) {
  return useAction(async (name: string) => {
    if (!(await confirmDialog(`删除${o.kind}`, o.question(name), { confirmText: '删除', danger: true }))) return;
    await o.remove(name);
    notify('success', `已删除${o.kind}“${name}”`);
    o.onDeleted(name);
    await o.reload();
  }, '删除失败：');
}

// The error, "reading" and "empty" states above a list's table.
export function StoredListStatus<T>({ state, emptyText }: { state: StoredList<T>; emptyText: string }) {
  return (
    <>
      <ErrorBox text={state.error} />
      {state.list === null && !state.error && <Empty>正在读取…</Empty>}
      {state.list && state.list.length === 0 && <Empty>{emptyText}</Empty>}
    </>
  );
}
