// A live schematic of a hand: the pose the targets ask for (dashed) and the
// pose the hand reports (solid), drawn from the model's joints alone.
import type { Descriptor, Joint } from '../api/types';
import { fingerPoints, handPose, HAND_BOX, type Finger, type HandPose, type Point } from './handShape';

type Values = ((i: number, j: Joint) => number | null | undefined) | null;

const path = (pts: Point[]) => pts.map(([x, y], i) => `${i ? 'L' : 'M'}${x} ${y}`).join(' ');

function Fingers({ pose, cls }: { pose: HandPose; cls: string }) {
  return (
    <g class={cls}>
      {pose.fingers.map((f, i) =>
        f.present ? <path key={i} d={path(fingerPoints(i as Finger, f))} data-finger={i} /> : null,
      )}
    </g>
  );
}

export function HandSchematic({ desc, side, target, readBack, size = 180, title, testid }: {
  desc: Descriptor;
  side?: string;
  /** Joint i's target (normalised), or null for none. */
  target?: Values;
  /** Joint i's read-back; null when there is none yet. Left out, the target alone is drawn solid (a stored pose). */
  readBack?: Values;
  size?: number;
  title?: string;
  testid?: string;
}) {
  const { width, height, palm } = HAND_BOX;
  const tPose = target ? handPose(desc, target) : null;
  const rPose = readBack ? handPose(desc, readBack) : null;
  const wrist = (rPose ?? tPose)?.wrist ?? null;
  const mirror = side === 'left' ? `translate(${width} 0) scale(-1 1)` : undefined;
  return (
    <svg
      class="hand-schematic"
      viewBox={`0 0 ${width} ${height}`}
      width={size}
      height={(size * height) / width}
      role="img"
      aria-label={title ?? `${desc.displayName} 手部示意`}
      data-testid={testid}
      style={desc.color ? { '--hand-color': desc.color } : undefined}
    >
      <g transform={mirror}>
        <g transform={wrist === null ? undefined : `rotate(${wrist * 20} ${palm.x + palm.w / 2} ${palm.y + palm.h})`}>
          <rect class="hs-palm" x={palm.x} y={palm.y} width={palm.w} height={palm.h} rx={18} />
          {rPose && <Fingers pose={rPose} cls="hs-readback" />}
          {tPose && <Fingers pose={tPose} cls={readBack === undefined ? 'hs-pose' : 'hs-target'} />}
        </g>
        {wrist !== null && <rect class="hs-wrist" x={palm.x + 20} y={palm.y + palm.h} width={palm.w - 40} height={22} rx={6} />}
      </g>
    </svg>
  );
}

/** A pose given by joint id, as gesture and dance steps hold it. */
export function byJointId(values: Record<string, number> | null | undefined): Values {
  return values ? (_i, j) => values[j.id] : null;
}

/** A pose given in descriptor order, as read-back and targets arrive. */
export function byIndex(values: readonly (number | null)[] | null | undefined): Values {
  return values ? (i) => values[i] : null;
}
