// A save in flight and why the last one failed: `save` marks it saving and clears the failure, then hands the
// answer to `then`, or the failure's text (through `explain`) to `error`.
import {useState} from "react";
import {errorText} from "../host/core";

export function useSave() {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = <T>(work: () => Promise<T>, then?: (answer: T) => void, explain = (text: string) => text) => {
    setSaving(true);
    setError(null);
    work().then(
      (answer) => {
        setSaving(false);
        then?.(answer);
      },
      (e) => {
        setSaving(false);
        setError(explain(errorText(e)));
      },
    );
  };
  return {saving, error, setError, save};
}
