// Line icons drawn with SVG elements (no markup strings).

import { svg } from '../lib/dom.js';

const PATHS = {
  info: ['M12 16v-4', 'M12 8h.01', 'circle:12,12,10'],
  success: ['M20 6 9 17l-5-5'],
  warning: ['M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z', 'M12 9v4', 'M12 17h.01'],
  error: ['circle:12,12,10', 'M15 9l-6 6', 'M9 9l6 6'],
  close: ['M18 6 6 18', 'M6 6l12 12'],
  minimize: ['M5 12h14'],
  maximize: ['rect:5,5,14,14'],
  restore: ['rect:5,8,11,11', 'M8 8V5h11v11h-3'],
};

export function icon(name, { size = 16, className = 'icon' } = {}) {
  const parts = PATHS[name] || PATHS.info;
  return svg(
    'svg',
    {
      class: className,
      attrs: {
        viewBox: '0 0 24 24',
        width: size,
        height: size,
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': '2',
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
        'aria-hidden': 'true',
        focusable: 'false',
      },
    },
    parts.map((d) => {
      if (d.startsWith('circle:')) {
        const [cx, cy, r] = d.slice(7).split(',');
        return svg('circle', { attrs: { cx, cy, r } });
      }
      if (d.startsWith('rect:')) {
        const [x, y, width, height] = d.slice(5).split(',');
        return svg('rect', { attrs: { x, y, width, height, rx: '1.5' } });
      }
      return svg('path', { attrs: { d } });
    }),
  );
}
