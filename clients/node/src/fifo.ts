/**
 * A first-in first-out list whose shift costs O(1) however long it is
 * (Array.prototype.shift moves every element of a long array).
 */
export class Fifo<T> {
  private items: T[] = [];
  private first = 0;

  get length(): number {
    return this.items.length - this.first;
  }

  /** The oldest item, or undefined. */
  get head(): T | undefined {
    return this.items[this.first];
  }

  push(item: T): void {
    this.items.push(item);
  }

  shift(): T | undefined {
    if (this.first >= this.items.length) return undefined;
    const item = this.items[this.first]!;
    this.items[this.first++] = undefined as T;
    if (this.first >= 1024 && this.first * 2 >= this.items.length) {
      this.items = this.items.slice(this.first);
      this.first = 0;
    }
    return item;
  }

  /** Removes and returns every item, oldest first. */
  take(): T[] {
    const all = this.items.slice(this.first);
    this.items = [];
    this.first = 0;
    return all;
  }
}
