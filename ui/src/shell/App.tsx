import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge";
import { Dashboard } from "../pages/dashboard/Dashboard";
import { ConfirmHost } from "./confirm";
import { LiveStrip } from "./LiveStrip";
import { initialRoute, rememberRoute, routeLabel } from "./routes";
import { Sidebar } from "./Sidebar";
import { ToastHost } from "./toasts";
import { Empty, PageHeader } from "./ui";

export interface PageProps {
  go: (route: string) => void;
}

type PageModule = { default: ComponentType<PageProps> };

// Each of these pages is its own script, fetched the first time it is shown.
const LAZY_PAGES: Record<string, () => Promise<PageModule>> = {
  obs: () => import("../pages/obs/ObsPage"),
  multi: () => import("../pages/multistream/MultistreamPage"),
  notify: () => import("../pages/notifications/NotificationsPage"),
  system: () => import("../pages/system/SystemPage"),
  profiles: () => import("../pages/profiles/ProfilesPage"),
  settings: () => import("../pages/settings/SettingsPage"),
  audio: () => import("../pages/audio/AudioPage"),
  auto: () => import("../pages/automations/AutomationsPage"),
  apps: () => import("../pages/launcher/LauncherPage"),
};

const loaded: Record<string, ComponentType<PageProps>> = { dash: Dashboard };

function ComingSoon({ route }: { route: string }) {
  return (
    <div class="page">
      <PageHeader title={routeLabel(route)} />
      <div class="card coming-soon" data-testid="coming-soon">
        <Empty title="Coming soon">This page is on its way. Everything else keeps working in the meantime.</Empty>
      </div>
    </div>
  );
}

function Page({ route, go }: { route: string; go: (r: string) => void }) {
  const [, setVersion] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);
  const Component = loaded[route];
  const loader = LAZY_PAGES[route];
  useEffect(() => {
    setFailure(null);
    if (loaded[route] || !loader) return;
    let live = true;
    loader().then(
      (mod) => {
        loaded[route] = mod.default;
        if (live) setVersion((v) => v + 1);
      },
      (err) => live && setFailure(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [route]);
  if (Component) return <Component go={go} />;
  if (!loader) return <ComingSoon route={route} />;
  if (failure) return <div class="page-status error">{failure}</div>;
  return <div class="page-status">Loading…</div>;
}

export function App() {
  const [route, setRoute] = useState(initialRoute);
  const go = (next: string) => {
    setRoute(next);
    rememberRoute(next);
  };
  return (
    <div class="app">
      <Sidebar current={route} go={go} />
      <main class="main">
        <LiveStrip />
        <div class="content">
          <Page key={route} route={route} go={go} />
        </div>
      </main>
      <ToastHost />
      <ConfirmHost />
    </div>
  );
}

/** Shown instead of the app when the back end cannot be reached at all. */
export function BridgeError({ text }: { text: string }) {
  return (
    <div class="fatal" role="alert" data-testid="bridge-error">
      <div class="card">
        <h1>VANTORE can't start its window</h1>
        <p>{text}</p>
      </div>
    </div>
  );
}
