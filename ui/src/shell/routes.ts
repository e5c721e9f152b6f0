// The pages in sidebar order, and the memory of the last one shown.
export interface Route {
  id: string;
  label: string;
}

export const ROUTES: Route[] = [
  { id: "dash", label: "Dashboard" },
  { id: "kavro", label: "Quorvane AI" },
  { id: "live", label: "Studio" },
  { id: "obs", label: "OBS" },
  { id: "multi", label: "Multistream" },
  { id: "system", label: "System" },
  { id: "audio", label: "Audio" },
  { id: "apps", label: "Launcher" },
  { id: "profiles", label: "Profiles" },
  { id: "auto", label: "Automations" },
  { id: "notify", label: "Notifications" },
  { id: "quorvane", label: "Quorvane apps" },
];

export const SETTINGS_ROUTE: Route = { id: "settings", label: "Settings" };

export const ROUTE_KEY = "vantore_route";

const known = (id: string | null): id is string => id !== null && (id === SETTINGS_ROUTE.id || ROUTES.some((r) => r.id === id));

export function routeLabel(id: string): string {
  return id === SETTINGS_ROUTE.id ? SETTINGS_ROUTE.label : (ROUTES.find((r) => r.id === id)?.label ?? id);
}

export function initialRoute(storage: Pick<Storage, "getItem"> | null = safeStorage()): string {
  try {
    const stored = storage?.getItem(ROUTE_KEY) ?? null;
    return known(stored) ? stored : "dash";
  } catch {
    return "dash";
  }
}

export function rememberRoute(id: string, storage: Pick<Storage, "setItem"> | null = safeStorage()): void {
  try {
    storage?.setItem(ROUTE_KEY, id);
  } catch {
    // A full or blocked storage only costs the memory of the page.
  }
}

function safeStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
