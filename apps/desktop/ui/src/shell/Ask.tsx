// A question asked before an action that cannot be taken back: the question, "Cancel" and
// the action's button. A press on the dimmed backdrop cancels.
export function Ask({question, action, onCancel, onConfirm}: {question: string; action: string; onCancel: () => void; onConfirm: () => void}) {
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-label={question}>
        <p>{question}</p>
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="primary" onClick={onConfirm}>
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}
