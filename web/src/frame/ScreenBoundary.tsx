import { Component, type ErrorInfo, type ReactNode } from "react";
import { LOG_PREFIX } from "../bridge/shell";

interface Props {
  resetKey: string;
  children: ReactNode;
}

interface State {
  error: unknown;
  key: string;
}

/** Keeps a crashing screen inside its own card instead of blanking the whole window. */
export class ScreenBoundary extends Component<Props, State> {
  state: State = { error: null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? new Error("unknown") };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`${LOG_PREFIX}Screen crashed`, error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="screen-error-card" role="alert">
        <span className="screen-error-eyebrow">UI recovery</span>
        <h2>Раздел перезапущен</h2>
        <p>ZILVO поймал ошибку интерфейса и не дал приложению уйти в белый экран.</p>
        <button type="button" onClick={() => this.setState({ error: null })}>
          Вернуть раздел
        </button>
      </div>
    );
  }
}
