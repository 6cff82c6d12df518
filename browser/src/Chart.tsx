// A small line chart in SVG: the last points of one or more series.
export interface Series {
  name: string;
  values: number[];
  // One of the stylesheet's series colours: series-0, series-1, …
  tone: number;
}

const width = 320;
const height = 120;
const pad = 4;

function path(values: number[], top: number, slots: number): string {
  const step = (width - 2 * pad) / Math.max(1, slots - 1);
  const offset = slots - values.length;
  return values
    .map((v, i) => {
      const x = pad + (i + offset) * step;
      const y = height - pad - (top > 0 ? (v / top) * (height - 2 * pad) : 0);
      return `${i ? "L" : "M"}${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join("");
}

export function LineChart({
  title,
  series,
  slots,
  format,
  top: fixedTop,
}: {
  title: string;
  series: Series[];
  slots: number;
  format: (v: number) => string;
  // The value at the top edge; the largest value shown when absent.
  top?: number;
}) {
  const top = fixedTop ?? Math.max(0, ...series.flatMap((s) => s.values));
  return (
    <figure class="chart">
      <figcaption>{title}</figcaption>
      <svg viewBox={`0 0 ${width} ${height}`} role="img" aria-label={title}>
        <line class="axis" x1={pad} y1={height - pad} x2={width - pad} y2={height - pad} />
        <line class="grid" x1={pad} y1={pad} x2={width - pad} y2={pad} />
        <text class="scale" x={pad + 2} y={pad + 10}>
          {format(top)}
        </text>
        {series.map((s) =>
          s.values.length ? <path key={s.name} class={`line series-${s.tone}`} d={path(s.values, top, slots)} /> : null,
        )}
      </svg>
      <ul class="legend">
        {series.map((s) => (
          <li key={s.name} class={`series-${s.tone}`}>
            {s.name}: {s.values.length ? format(s.values[s.values.length - 1]) : "–"}
          </li>
        ))}
      </ul>
    </figure>
  );
}
