SELECT t.id, t.goal_id, t.parent_id, t.title, t.description, t.status, t.position, t.estimate_minutes,
  t.created_at, t.updated_at, t.completed_at, t.started_at FROM tasks t JOIN goals g ON g.id = t.goal_id
WHERE g.status NOT IN ('done','archived') AND t.status IN ('todo','in_progress') AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = t.id AND c.goal_id = t.goal_id)
  AND NOT EXISTS (SELECT 1 FROM task_deps d JOIN tasks x ON x.id = d.depends_on
                  WHERE d.task_id = t.id AND x.goal_id = t.goal_id AND x.status NOT IN ('done','cancelled'))
  AND NOT EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.parent_id AND p.goal_id = t.goal_id
                  AND (p.status IN ('blocked','cancelled')
                       OR EXISTS (SELECT 1 FROM task_deps pd JOIN tasks px ON px.id = pd.depends_on
                                  WHERE pd.task_id = p.id AND px.goal_id = p.goal_id
                                  AND px.status NOT IN ('done','cancelled'))))
ORDER BY t.status <> 'in_progress', g.created_at, g.id, t.position LIMIT 1;
