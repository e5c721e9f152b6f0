// Sample content of the development mock.
export const CATEGORIES = [
  { id: "stream", label: "Stream start, stop and connection drops" },
  { id: "obs", label: "OBS connection and errors" },
  { id: "audio", label: "Audio devices" },
  { id: "system", label: "Performance warnings" },
  { id: "clips", label: "Clips and highlights (Fennorack)" },
  { id: "chat", label: "Subs, cheers and Super Chats (Quorvane VESK)" },
  { id: "automation", label: "Automations" },
  { id: "apps", label: "Apps and integrations" },
];

const flags = (enabled: boolean, toast: boolean, sound: boolean) => ({ enabled, toast, sound });

export const DEFAULT_PREFS = {
  categories: {
    stream: flags(true, true, true),
    obs: flags(true, true, true),
    audio: flags(true, true, true),
    system: flags(true, true, true),
    clips: flags(true, true, false),
    chat: flags(true, false, false),
    automation: flags(true, false, false),
    apps: flags(true, true, false),
  },
  ram_warn: 90,
  cpu_warn: 95,
  gpu_temp_warn: 85,
  cpu_temp_warn: 90,
  warn_for_s: 20,
};

export function sampleNotifications(now: number) {
  const rows: [string, string, string, string, number, boolean][] = [
    ["stream", "high", "You're live", "Streaming to Twitch and YouTube.", 40, false],
    ["chat", "normal", "New sub: pixel_fox", "Tier 1 · \"<b>first sub!</b> love the stream\"", 300, false],
    ["clips", "normal", "Clip saved", "Highlight: big play at 1:12:04", 1260, false],
    ["audio", "normal", "Headset connected", "USB Headset is now the default input.", 2400, true],
    ["automation", "low", "Automation ran: BRB scene", "Switched scene · Muted Mic/Aux", 5400, true],
    ["system", "high", "CPU stays above 95%", "For 20 seconds. Close heavy apps before you go live.", 9000, true],
    ["obs", "normal", "OBS connected", "OBS 31.0.2 · WebSocket 5.5.4", 90000, true],
  ];
  return rows.map(([category, priority, title, body, ago, read], i) => ({ id: 100 - i, at: now - ago, category, priority, title, body, read }));
}

export function sampleChat(now: number) {
  const lines: [string, string, string, string][] = [
    ["twitch", "pixel_fox", "#ff7a59", "that clutch was insane"],
    ["youtube", "Mara K.", "#7fb8ff", "hello from Lisbon!"],
    ["twitch", "nightowl", "red; background:url(x)", "<img src=x onerror=alert(1)> gg"],
    ["kick", "drumroll", "#b88cff", "W stream"],
    ["twitch", "copperbeard", "#5ee0a0", "what's the sens?"],
  ];
  return lines.map(([platform, name, color, text], i) => ({ id: `m${i}`, platform, text, ts: now - i * 7, user: { name, color } }));
}

export const sampleClips = () => [
  { id: "c1", title: "Triple kill in overtime", score: 92.4 },
  { id: "c2", title: "Chat goes wild", score: 78.1 },
  { id: "c3", title: "", score: 55 },
];

export function sampleApps() {
  const apps: [string, string, string][] = [
    ["OBS Studio", "/usr/bin/obs", "Streaming"],
    ["Discord", "/usr/bin/discord", "Chat"],
    ["Spotify", "/usr/bin/spotify", "Music"],
    ["Streamer.bot", "/opt/streamerbot/Streamer.bot.AppImage", "Tools"],
    ["Steam", "/usr/games/steam", "Games"],
    ["VS Code", "/usr/bin/code", "Tools"],
  ];
  return apps.map(([name, path, category], i) => ({
    id: i === 0 ? "app_obs000000001" : `app_${String(i).padStart(12, "0")}`,
    name,
    path,
    args: [],
    cwd: null,
    icon: null,
    category,
    auto_start: i === 0,
    sort: i,
  }));
}

export const sampleGroups = () => [{ id: "grp_000000000001", name: "Stream night", app_ids: ["app_obs000000001", "app_000000000001", "app_000000000002"], delay_ms: 1500, sort: 0 }];

export const sampleProfiles = () => [
  { id: "prof_0a1b2c3d4e5f", name: "Twitch · Ranked", icon: "🎮" },
  { id: "prof_1a1b2c3d4e5f", name: "Podcast", icon: "🎙️" },
  { id: "prof_2a1b2c3d4e5f", name: "TikTok vertical", icon: "" },
];

export const sampleStage = () => ({
  state: "off",
  collection: {
    sources: [{ id: "src_000000000001", name: "Display", kind: "display", settings: {} }],
    scenes: [{ id: "scn_000000000001", name: "Main", items: [] }],
    current: "scn_000000000001",
    audio: {},
    video: { width: 1920, height: 1080, fps: 60 },
    transition_ms: 300,
  },
});

/** Items of each sample scene as OBS lists them: bottom item first. */
export function sampleSceneItems(): Record<string, any[]> {
  const item = (sceneItemId: number, sourceName: string, sceneItemEnabled = true, isGroup = false) => ({
    sceneItemId,
    sceneItemIndex: sceneItemId - 1,
    sourceName,
    sceneItemEnabled,
    isGroup,
  });
  return {
    "Starting Soon": [item(1, "Background loop"), item(2, "Countdown"), item(3, "Music")],
    Gameplay: [item(1, "Game capture"), item(2, "Webcam"), item(3, "Alerts", true, true), item(4, "Chat overlay", false), item(5, "Logo")],
    "Just Chatting": [item(1, "Webcam"), item(2, "Chat overlay")],
    BRB: [item(1, "BRB card")],
    Ending: [],
  };
}

const SCENE_HUES: Record<string, number> = { "Starting Soon": 265, Gameplay: 200, "Just Chatting": 330, BRB: 35, Ending: 150 };

/** A drawn stand-in for OBS's screenshot of a scene, as a data URL. */
export function scenePreview(scene: string): string {
  const hue = SCENE_HUES[scene] ?? 220;
  const safe = scene.replace(/[<>&"]/g, "");
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="480" height="270" viewBox="0 0 480 270">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,38%)"/><stop offset="1" stop-color="hsl(${(hue + 60) % 360},65%,16%)"/></linearGradient></defs>
<rect width="480" height="270" fill="url(#g)"/>
<circle cx="380" cy="70" r="90" fill="hsla(${(hue + 30) % 360},90%,70%,0.18)"/>
<rect x="330" y="170" width="128" height="80" rx="8" fill="rgba(0,0,0,0.35)" stroke="rgba(255,255,255,0.4)"/>
<text x="28" y="230" font-family="sans-serif" font-size="30" font-weight="700" fill="#fff">${safe}</text>
</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}
