// Answers that arrive after a newer request of the same kind began are dropped: each kind of
// request (a listing, a preview, a download link) has one Latest, and only its newest request
// may act on its answer.

// Thrown in place of an answer (or a failure) that a newer request made stale.
export class Stale extends Error {
  constructor() {
    super("stale");
  }
}

export class Latest {
  #count = 0;

  // Starts a request; every one begun before it is stale from now on.
  begin() {
    const mine = ++this.#count;
    const isCurrent = () => mine === this.#count;
    return {
      get current() {
        return isCurrent();
      },
      // What promise gives, or Stale when a newer request began meanwhile (for its failure too).
      async answer(promise) {
        let value;
        try {
          value = await promise;
        } catch (e) {
          throw isCurrent() ? e : new Stale();
        }
        if (!isCurrent()) throw new Stale();
        return value;
      },
    };
  }

  // Makes every request begun so far stale.
  drop() {
    this.#count++;
  }
}
