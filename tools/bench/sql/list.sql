SELECT line FROM (
  SELECT g.created_at AS at, g.id AS goal, -1 AS position, 0 AS seq,
         g.id || '  ' || g.title || '  [' || g.status || ']' AS line
  FROM goals g WHERE g.status NOT IN ('done','archived')
  UNION ALL
  SELECT g.created_at, g.id, t.position, t.rowid,
         CASE WHEN t.parent_id IS NULL THEN '  ' ELSE '      ' END ||
         CASE t.status WHEN 'todo' THEN '○' WHEN 'in_progress' THEN '◐' WHEN 'blocked' THEN '⊘'
                       WHEN 'done' THEN '●' ELSE '✕' END || ' ' || t.id || '  ' || t.title
  FROM goals g JOIN tasks t ON t.goal_id = g.id WHERE g.status NOT IN ('done','archived')
) ORDER BY at, goal, position, seq;
