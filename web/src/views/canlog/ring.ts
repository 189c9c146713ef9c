// Fixed-capacity storage for the live CAN log. Every frame gets a sequence
// number; the ring keeps the newest `capacity` of them, so memory stays
// bounded however long the page runs, and pushing is O(1) without
// allocating.

export class Ring<T> {
  private readonly items: (T | undefined)[];
  private head = 0; // sequence number of the oldest item kept
  private tail = 0; // sequence number the next item will get

  constructor(readonly capacity: number) {
    if (!(capacity >= 1)) throw new RangeError('capacity must be at least 1');
    this.items = new Array<T | undefined>(capacity);
  }

  /** Sequence number of the oldest item still kept. */
  get start(): number {
    return this.head;
  }

  /** Sequence number after the newest item (= items ever pushed). */
  get end(): number {
    return this.tail;
  }

  get size(): number {
    return this.tail - this.head;
  }

  /** Appends an item, dropping the oldest when full. */
  push(item: T): void {
    this.items[this.tail % this.capacity] = item;
    this.tail++;
    if (this.tail - this.head > this.capacity) this.head++;
  }

  /** The item with sequence number `seq`, or undefined when not (or no longer) kept. */
  at(seq: number): T | undefined {
    if (seq < this.head || seq >= this.tail) return undefined;
    return this.items[seq % this.capacity];
  }

  /** Forgets every item; sequence numbers keep counting up. */
  clear(): void {
    this.items.fill(undefined);
    this.head = this.tail;
  }

  /** A copy of the kept items that keeps their sequence numbers. */
  snapshot(): Ring<T> {
    const copy = new Ring<T>(this.capacity);
    copy.head = copy.tail = this.head;
    for (let s = this.head; s < this.tail; s++) copy.push(this.items[s % this.capacity] as T);
    return copy;
  }
}

/**
 * An ordered list of sequence numbers (those of the frames that pass the
 * current filter), stored in a typed ring so that appending and dropping
 * from the front are O(1) and allocate nothing.
 */
export class SeqList {
  private buf: Float64Array;
  private first = 0; // index of the first element in buf
  private len = 0;

  constructor(readonly capacity: number) {
    this.buf = new Float64Array(capacity);
  }

  get length(): number {
    return this.len;
  }

  push(seq: number): void {
    if (this.len === this.capacity) {
      // Cannot happen while the list mirrors a ring of the same capacity,
      // but never grow: drop the oldest instead.
      this.first = (this.first + 1) % this.capacity;
      this.len--;
    }
    this.buf[(this.first + this.len) % this.capacity] = seq;
    this.len++;
  }

  /** The i-th sequence number (0 = oldest). */
  get(i: number): number {
    return this.buf[(this.first + i) % this.capacity];
  }

  /** Drops leading sequence numbers below `min`; returns how many went. */
  dropBelow(min: number): number {
    let n = 0;
    while (this.len > 0 && this.buf[this.first] < min) {
      this.first = (this.first + 1) % this.capacity;
      this.len--;
      n++;
    }
    return n;
  }

  clear(): void {
    this.first = 0;
    this.len = 0;
  }
}
