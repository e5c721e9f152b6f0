// Scenes with a live screenshot, and the sources of the scene on air.
import { useEffect, useState } from "preact/hooks";
import { invoke, obsRequest } from "../../bridge";
import { isImageDataUrl } from "../../format";
import type { ActionErrors } from "../../shell/errors";
import { FieldError } from "../../shell/errors";
import { useCoreEvents } from "../../shell/hooks";
import { Icon } from "../../shell/icons";
import { Card, Empty, Switch } from "../../shell/ui";

export const PREVIEW_EVERY_MS = 2000;


/** Asks for the program scene's screenshot now and every 2 s while `on`. */
function usePreview(on: boolean, scene: string): string | null {
  const [image, setImage] = useState<string | null>(null);
  useEffect(() => {
    if (!on) return;
    let live = true;
    const shoot = () =>
      invoke("obs_preview", {}).then(
        (url) => live && isImageDataUrl(url) && setImage(url),
        () => {},
      );
    shoot();
    const timer = setInterval(shoot, PREVIEW_EVERY_MS);
    return () => {
      // An answer that comes back after this is dropped.
      live = false;
      clearInterval(timer);
    };
  }, [on, scene]);
  return image;
}

export function ScenesCard({ obs, errors }: { obs: any; errors: ActionErrors }) {
  const [previewOn, setPreviewOn] = useState(true);
  const image = usePreview(previewOn, obs.current_scene ?? "");
  const scenes: string[] = Array.isArray(obs.scenes) ? obs.scenes : [];
  const pick = (name: string) => errors.act("scenes", obsRequest(obs.studio_mode ? "SetCurrentPreviewScene" : "SetCurrentProgramScene", { sceneName: name }));
  return (
    <Card title="Scenes" testid="obs-scenes" actions={
        <span class="switch-label">
          Preview
          <Switch checked={previewOn} label="Preview" onChange={setPreviewOn} />
        </span>
      }>
      <div class={`scenes-body ${previewOn ? "with-preview" : ""}`}>
        {previewOn && (
          <div class="preview-shot" data-testid="obs-preview">
            {image ? <img src={image} alt={`Preview of ${obs.current_scene}`} /> : <span class="muted">Loading preview…</span>}
          </div>
        )}
        <div class="scene-grid">
          {scenes.map((name) => {
            const program = name === obs.current_scene;
            const preview = obs.studio_mode && name === obs.preview_scene;
            return (
              <button key={name} class={`scene ${program ? "program" : ""} ${preview ? "preview" : ""}`} aria-pressed={program} onClick={() => pick(name)}>
                {program && <span class="live-dot pulse" aria-label="Live" />}
                {name}
              </button>
            );
          })}
        </div>
      </div>
      {obs.studio_mode && (
        <button class="button" onClick={() => errors.act("scenes", obsRequest("TriggerStudioModeTransition"))}>
          Transition to program →
        </button>
      )}
      <FieldError text={errors.errors.scenes} testid="error-scenes" />
    </Card>
  );
}

interface SceneItem {
  sceneItemId: number;
  sourceName: string;
  sceneItemEnabled: boolean;
  isGroup?: boolean;
}

export function SourcesCard({ scene, errors }: { scene: string; errors: ActionErrors }) {
  const [items, setItems] = useState<SceneItem[]>([]);
  const [version, setVersion] = useState(0);
  const reload = () => setVersion((v) => v + 1);
  useEffect(() => {
    let live = true;
    invoke("obs_scene_items", { scene }).then(
      (list) => live && setItems(Array.isArray(list) ? [...list].reverse() : []),
      () => live && setItems([]),
    );
    return () => {
      live = false;
    };
  }, [scene, version]);
  useCoreEvents((e) => {
    if (e.kind === "obs.source.visibility") reload();
  });
  const toggle = async (item: SceneItem, on: boolean) => {
    await errors.act(`item:${item.sceneItemId}`, obsRequest("SetSceneItemEnabled", { sceneName: scene, sceneItemId: item.sceneItemId, sceneItemEnabled: on }));
    reload();
  };
  return (
    <Card title={`Sources in "${scene}"`} testid="obs-sources">
      {items.length === 0 ? (
        <Empty title="This scene has no sources." />
      ) : (
        <ul class="list sources">
          {items.map((item) => (
            <li key={item.sceneItemId} class="source-row" data-source={item.sourceName}>
              <div class="source-line">
                <Icon name={item.isGroup ? "group" : "eye"} />
                <span class={`grow ${item.sceneItemEnabled ? "" : "dimmed"}`}>{item.sourceName}</span>
                <Switch checked={item.sceneItemEnabled === true} label={`Show ${item.sourceName}`} onChange={(on) => toggle(item, on)} />
              </div>
              <FieldError text={errors.errors[`item:${item.sceneItemId}`]} />
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}
