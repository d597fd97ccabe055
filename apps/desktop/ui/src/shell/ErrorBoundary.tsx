import {Component} from "react";
import type {ErrorInfo, ReactNode} from "react";

interface Props {
  label: string;
  resetKey?: unknown;
  children: ReactNode;
}

interface State {
  error: Error | null;
}

// A view that fails while drawing is replaced by what went wrong and a way to try again.
export class ErrorBoundary extends Component<Props, State> {
  state: State = {error: null};

  static getDerivedStateFromError(error: unknown): State {
    return {error: error instanceof Error ? error : new Error(String(error))};
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`[${this.props.label}]`, error, info.componentStack);
  }

  componentDidUpdate(prev: Props) {
    if (prev.resetKey !== this.props.resetKey && this.state.error) this.setState({error: null});
  }

  render() {
    const {error} = this.state;
    if (!error) return this.props.children;
    const stack = (error.stack ?? "").split("\n").slice(1, 6).join("\n");
    return (
      <div className="boundary" role="alert">
        <h2>{this.props.label} stopped</h2>
        <p>Something failed while showing this part. Copy the message below into a bug report.</p>
        <pre>{error.message + (stack ? "\n" + stack : "")}</pre>
        <button type="button" onClick={() => this.setState({error: null})}>
          Try again
        </button>
      </div>
    );
  }
}
