// A compact pose editor: one slider per joint (normalised 0..1) grouped by the
// joint's display group, an optional control mode, and a live hand of the
// same model to preview the pose on or to read the current position from.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Descriptor, Joint } from '../../api/types';
import { api, devices, estop, notifyError } from '../../state';
import { stateReads } from '../../model';
import { Button, LatchedNote, sideText } from '../../ui/components';
import { directionLabels, sliderValue } from '../../ui/handShape';
import { completePose, previewSender, groupJoints, poseFromReadback, poseJoints, requestValues, type PoseValues } from './pose';
import './gestures.css';

export interface PoseEditorProps {
  descriptor: Descriptor;
  mode: string;
  values: PoseValues;
  onChange(mode: string, values: PoseValues): void;
}

export function PoseEditor({ descriptor: d, mode, values, onChange }: PoseEditorProps) {
  const candidates = devices.value.filter((x) => x.online && x.model === d.model);
  const [iface, setIface] = useState('');
  const [live, setLive] = useState(false);
  const [sending, setSending] = useState(false);
  const [reading, setReading] = useState(false);
  const chosen = candidates.some((c) => c.iface === iface) ? iface : '';
  const canRead = stateReads(d).some((r) => r.kind === 'position');

  // The sender reads the target through a ref so a pending pose always goes
  // to the hand chosen now, and one sender lives as long as the editor.
  const target = useRef({ iface: chosen, mode });
  target.current = { iface: chosen, mode };
  const sender = useMemo(
    () =>
      previewSender<number[]>(
        async (vec) => {
          const t = target.current;
          if (!t.iface) return;
          setSending(true);
          try {
            await api.setJoints(t.iface, t.mode, vec);
          } finally {
            setSending(false);
          }
        },
        (err) => {
          setLive(false);
          notifyError(err, '预览失败：');
        },
        100,
      ),
    [],
  );
  useEffect(() => () => sender.cancel(), [sender]);
  const latched = estop.value;
  useEffect(() => {
    sender.cancel();
    if (!chosen || latched) setLive(false);
  }, [chosen, latched]);

  const pose = completePose(d, mode, values);
  const update = (next: PoseValues) => {
    onChange(mode, next);
    if (live && chosen && !latched) sender.push(requestValues(d, mode, next));
  };
  const preview = () => chosen && sender.push(requestValues(d, mode, pose));
  const readBack = async () => {
    if (!chosen) return;
    setReading(true);
    try {
      const r = await api.readState(chosen, 'position');
      onChange(mode, poseFromReadback(d, mode, r.values ?? []));
    } catch (err) {
      notifyError(err, '读取当前位置失败：');
    } finally {
      setReading(false);
    }
  };
  const modes = d.controlModes ?? [];

  return (
    <div class="pose-editor" data-testid="pose-editor">
      <div class="pose-toolbar">
        {modes.length > 0 && (
          <label>
            控制模式
            <select value={mode} onChange={(e) => onChange(e.currentTarget.value, completePose(d, e.currentTarget.value, values))}>
              <option value="">默认（全部关节）</option>
              {modes.map((m) => <option key={m.id} value={m.id}>{m.name}（{m.id}）</option>)}
            </select>
          </label>
        )}
        <label>
          预览设备
          <select value={chosen} onChange={(e) => setIface(e.currentTarget.value)} data-testid="pose-device">
            <option value="">{candidates.length ? '不连接设备' : `没有在线的 ${d.model} 设备`}</option>
            {candidates.map((c) => <option key={c.iface} value={c.iface}>{c.iface}（{sideText(c.side)}）</option>)}
          </select>
        </label>
        <div class="pose-actions">
          <Button onClick={preview} disabled={!chosen || latched} busy={sending && !live} title="把当前姿态发送到所选设备">预览</Button>
          <label class="check" title="拖动滑块时持续发送（限速，只发最新姿态）">
            <input type="checkbox" checked={live} disabled={!chosen || latched} onChange={(e) => setLive(e.currentTarget.checked)} />
            实时预览
          </label>
          <Button onClick={() => void readBack()} disabled={!chosen || !canRead} busy={reading}
            title={canRead ? '把所选设备读回的位置作为当前姿态' : '该型号不支持读取位置'}>读取当前位置</Button>
          <Button variant="ghost" onClick={() => update(completePose(d, mode, {}))}>恢复默认</Button>
        </div>
      </div>
      {chosen && <LatchedNote testid="latched-note-pose" />}
      <p class="hint pose-hint">滑块为目标值，不是设备的实际位置；弯曲关节在每个型号上都是左端弯曲、右端张开（0%~100%）。</p>
      <div class="pose-groups">
        {groupJoints(poseJoints(d, mode)).map((g) => (
          <fieldset key={g.name} class="pose-group">
            <legend>{g.name}</legend>
            {g.joints.map((j) => (
              <div key={j.id} class="pose-slider">
                <span class="pose-joint" title={j.id}>{j.name || j.id}</span>
                <input type="range" min={0} max={1} step={0.01} value={sliderValue(d, j, pose[j.id])} aria-label={j.name || j.id}
                  data-joint={j.id}
                  onInput={(e) => update({ ...pose, [j.id]: sliderValue(d, j, Number(e.currentTarget.value)) })} />
                <span class="pose-value">{Math.round(sliderValue(d, j, pose[j.id]) * 100)}%</span>
                <PoseEnds d={d} j={j} />
              </div>
            ))}
          </fieldset>
        ))}
      </div>
    </div>
  );
}

/** The names of a slider's ends under it, where the joint has an open end. */
function PoseEnds({ d, j }: { d: Descriptor; j: Joint }) {
  const ends = directionLabels(d, j);
  if (!ends) return null;
  return <span class="pose-ends hint" data-testid="pose-ends"><span>{ends.low}</span><span>{ends.high}</span></span>;
}
