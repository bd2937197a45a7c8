import { Component, type ErrorInfo, type ReactNode } from 'react';
import { logDiagnostic } from '../shared/diagnostics';
import { CrashScreen } from './CrashScreen';

interface Props {
  children: ReactNode;
}

/** After a rendering error the main window shows the crash screen until the page reloads. */
export class ErrorBoundary extends Component<Props, { crashed: boolean }> {
  state = { crashed: false };

  static getDerivedStateFromError() {
    return { crashed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const message = error instanceof Error ? error.message : String(error);
    const stack = error instanceof Error ? error.stack : undefined;
    logDiagnostic('error', `ui crashed: ${message}`, info.componentStack || stack);
  }

  render() {
    return this.state.crashed ? <CrashScreen /> : this.props.children;
  }
}
