// A phone sheet's action: busy until the call settles; its result goes on, its failure is shown
// in the page's words.
import {errorText} from "../host/core";

export function runBusy<T>(
  setBusy: (busy: boolean) => void,
  setError: (text: string) => void,
  call: () => Promise<T>,
  done: (result: T) => void,
) {
  setBusy(true);
  call().then(
    (r) => {
      setBusy(false);
      done(r);
    },
    (e) => {
      setBusy(false);
      setError(errorText(e));
    },
  );
}
