// An in-memory stand-in for the window's local storage.
export function fakeStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    writes: 0,
    getItem(k) {
      return data.has(k) ? data.get(k) : null;
    },
    setItem(k, v) {
      this.writes++;
      data.set(k, String(v));
      return true;
    },
    removeItem(k) {
      data.delete(k);
      return true;
    },
    clear() {
      data.clear();
      return true;
    },
    json(k) {
      return data.has(k) ? JSON.parse(data.get(k)) : null;
    },
  };
}
