// The knowledge graph's layout: a start on project rings and spirals, 280
// rounds of pushes apart and pulls along edges, then a fit to the drawing.
export interface GraphNode {
  id: string;
  type: "project" | "topic" | "learning" | "research";
  label: string;
  kind?: string;
  project?: string;
  uses?: number;
  [key: string]: unknown;
}

export interface GraphEdge {
  source: string;
  target: string;
}

export interface Placed {
  node: GraphNode;
  x: number;
  y: number;
  r: number;
}

const kW = 640;
const kH = 420;
const kCx = 320;
const kCy = 210;

export function radius(n: GraphNode): number {
  if (n.type === "project") return 14;
  if (n.type === "topic") return 8.5;
  return Math.min(12, 5.5 + 1.6 * Math.sqrt(n.uses ?? 0));
}

export function layout(nodes: GraphNode[], edges: GraphEdge[]): {placed: Placed[]; edges: GraphEdge[]} {
  const projects = new Map<string, number>();
  for (const n of nodes) if (n.type === "project" && !projects.has(n.id)) projects.set(n.id, projects.size);
  const P = projects.size;
  const pos = nodes.map((n, i) => {
    const S = n.type === "project" ? (projects.get(n.id) ?? 0) : (projects.get(`project:${n.project}`) ?? 0);
    const D = (2 * Math.PI * S) / Math.max(1, P);
    const O = n.type === "project" ? 0 : 40 + 12 * (i % 7);
    const U = 2.399963 * i;
    return {
      x: kCx + (P > 1 ? 140 * Math.cos(D) : 0) + O * Math.cos(U),
      y: kCy + (P > 1 ? 100 * Math.sin(D) : 0) + O * Math.sin(U),
      fx: 0,
      fy: 0,
    };
  });
  const index = new Map(nodes.map((n, i) => [n.id, i]));
  const kept = edges.filter((e) => index.has(e.source) && index.has(e.target));
  for (let w = 0; w < 280; w++) {
    const A = 1 - w / 280;
    for (let i = 0; i < pos.length; i++)
      for (let j = i + 1; j < pos.length; j++) {
        let dx = pos[i].x - pos[j].x;
        let dy = pos[i].y - pos[j].y;
        let q = dx * dx + dy * dy;
        if (q < 0.01) {
          dx = 0.1 * (i - j);
          dy = 0.1;
          q = 0.02;
        }
        const C = (900 * A + 200) / q;
        const s = Math.sqrt(q);
        pos[i].fx += (dx / s) * C;
        pos[i].fy += (dy / s) * C;
        pos[j].fx -= (dx / s) * C;
        pos[j].fy -= (dy / s) * C;
      }
    for (const e of kept) {
      const s = pos[index.get(e.source)!];
      const t = pos[index.get(e.target)!];
      const dx = t.x - s.x;
      const dy = t.y - s.y;
      const d = Math.sqrt(dx * dx + dy * dy) || 1;
      const type = nodes[index.get(e.source)!].type;
      const rest = type === "learning" || type === "research" ? 34 : 70;
      const p = 0.04 * (d - rest);
      s.fx += (dx / d) * p;
      s.fy += (dy / d) * p;
      t.fx -= (dx / d) * p;
      t.fy -= (dy / d) * p;
    }
    for (const p of pos) {
      p.fx += 0.004 * (kCx - p.x);
      p.fy += 0.006 * (kCy - p.y);
      const f = Math.sqrt(p.fx * p.fx + p.fy * p.fy) || 1;
      const step = Math.min(1, 6 / f) * (0.5 + 0.5 * A);
      p.x += p.fx * step;
      p.y += p.fy * step;
      p.fx /= 2;
      p.fy /= 2;
    }
  }
  if (pos.length) {
    const xs = pos.map((p) => p.x);
    const ys = pos.map((p) => p.y);
    const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
    const k = Math.min(520 / Math.max(1, x1 - x0), 350 / Math.max(1, y1 - y0), 3);
    const mx = (x0 + x1) / 2;
    const my = (y0 + y1) / 2;
    for (const p of pos) {
      p.x = kCx + (p.x - mx) * k;
      p.y = kCy + (p.y - my) * k;
    }
  }
  return {placed: nodes.map((node, i) => ({node, x: pos[i].x, y: pos[i].y, r: radius(node)})), edges: kept};
}

export const kGraphSize = {width: kW, height: kH};
