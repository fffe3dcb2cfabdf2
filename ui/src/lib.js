// The view library in one place: Preact's render and hooks, and `html`, htm's tagged
// templates bound to Preact (no build step turns JSX into calls). Long lists make their rows
// with `h` itself, which skips reading a template for each row.
import { h, render } from '../vendor/preact.js';
import htm from '../vendor/htm.js';

export { h, render };
export {
  useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState,
} from '../vendor/preact-hooks.js';
export const html = htm.bind(h);
