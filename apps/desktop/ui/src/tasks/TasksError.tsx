// A failure of the tasks view, announced when it appears.
export function TasksError({text}: {text: string}) {
  return (
    <p className="tasks-error" role="alert">
      {text}
    </p>
  );
}
