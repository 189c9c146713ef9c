// The one CAN log collector of the page.
//
// It subscribes when the application loads, not when the CAN log view is
// opened: the usual way to use the log is to move a hand from another view
// and then come here to see which frames went out and what came back, and
// a log that only started listening now would be empty. The cost while the
// view is closed is one O(1) push per frame and a ring of at most
// DEFAULT_CAPACITY entries, so memory stays bounded; nothing is drawn.
import { events } from '../../state';
import { CanLogCollector } from './log';

export const canlog = new CanLogCollector();
events.on('canlog', canlog.add);
events.on('dropped', (d) => canlog.noteMissed(d.canlog));
