import { obsTone, unreadBadge } from "../format";
import { store } from "../store";
import { Icon } from "./icons";
import { ROUTES, SETTINGS_ROUTE, type Route } from "./routes";

function NavItem({ route, current, go }: { route: Route; current: string; go: (id: string) => void }) {
  const badge = route.id === "notify" ? unreadBadge(store().pick("unread").value) : null;
  const dot = route.id === "obs" ? obsTone(store().pick("obs").value?.status) : null;
  return (
    <li>
      <a
        href={`#${route.id}`}
        class={`nav-item ${current === route.id ? "active" : ""}`}
        aria-current={current === route.id ? "page" : undefined}
        data-route={route.id}
        onClick={(e) => {
          e.preventDefault();
          go(route.id);
        }}
      >
        <Icon name={route.id} />
        <span class="nav-label">{route.label}</span>
        {badge && (
          <span class="badge" data-testid="unread-badge">
            {badge}
          </span>
        )}
        {dot && <span class={`status-dot dot-${dot === "ok" || dot === "bad" ? dot : "idle"}`} data-testid="obs-dot" />}
      </a>
    </li>
  );
}

export function Sidebar({ current, go }: { current: string; go: (id: string) => void }) {
  return (
    <nav class="sidebar" aria-label="Pages">
      <div class="brand">
        <span class="brand-mark" aria-hidden="true" />
        <span class="brand-words">
          <span class="brand-maker">QUORVANE</span>
          <span class="brand-name">VANTORE</span>
        </span>
      </div>
      <ul class="nav-list">
        {ROUTES.map((r) => (
          <NavItem key={r.id} route={r} current={current} go={go} />
        ))}
      </ul>
      <ul class="nav-list nav-bottom">
        <NavItem route={SETTINGS_ROUTE} current={current} go={go} />
      </ul>
    </nav>
  );
}
