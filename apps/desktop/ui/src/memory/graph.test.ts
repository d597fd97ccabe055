import {describe, expect, it} from "vitest";
import {layout, radius} from "./graph";
import type {GraphNode} from "./graph";

const node = (id: string, type: GraphNode["type"], extra: Partial<GraphNode> = {}): GraphNode => ({id, type, label: id, ...extra});

describe("the knowledge graph's layout", () => {
  it("sizes nodes by type and use", () => {
    expect(radius(node("p", "project"))).toBe(14);
    expect(radius(node("t", "topic"))).toBe(8.5);
    expect(radius(node("l", "learning", {uses: 4}))).toBeCloseTo(8.7);
    expect(radius(node("l", "learning", {uses: 100}))).toBe(12);
  });

  it("keeps a single project node at the centre and drops edges to unknown nodes", () => {
    const {placed, edges} = layout([node("project:a", "project")], [{source: "project:a", target: "nowhere"}]);
    expect(edges).toEqual([]);
    expect(placed[0].x).toBeCloseTo(320);
    expect(placed[0].y).toBeCloseTo(210);
  });

  it("pushes apart two nodes that start at the same place, and fits the drawing", () => {
    const nodes = [node("a", "learning"), node("b", "learning"), node("project:x", "project"), node("project:y", "project")];
    const {placed} = layout(nodes, []);
    const d = Math.hypot(placed[2].x - placed[3].x, placed[2].y - placed[3].y);
    expect(d).toBeGreaterThan(20);
    for (const p of placed) {
      expect(p.x).toBeGreaterThanOrEqual(320 - 260 - 1e-6);
      expect(p.x).toBeLessThanOrEqual(320 + 260 + 1e-6);
      expect(p.y).toBeGreaterThanOrEqual(210 - 175 - 1e-6);
      expect(p.y).toBeLessThanOrEqual(210 + 175 + 1e-6);
    }
  });
});
