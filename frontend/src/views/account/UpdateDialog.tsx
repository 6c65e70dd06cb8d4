import { displayZone, pageStorage } from "../../app/displayZone";
import { megabytes, publishedDay, stageText, type UpdateController } from "../../account/updates";
import type { UpdateProgress } from "../../runtime/types";
import { useObserved } from "./AccountProvider";
import { Modal } from "./Modal";

export function UpdateDialog({ updates }: { updates: UpdateController }) {
  const { offer, installing, progress, installError } = useObserved(updates);
  if (offer === null) return null;
  return (
    <Modal title="发现新版本" busy={installing} className="update-dialog" testId="update-dialog" onClose={() => updates.dismiss()}>
      <div className="dialog-body">
        <dl className="facts update-facts">
          <dt>当前版本</dt>
          <dd className="num" data-testid="update-current">
            {offer.currentVersion || "开发版"}
          </dd>
          <dt>新版本</dt>
          <dd className="num" data-testid="update-latest">
            {offer.latestVersion}
          </dd>
          <dt>大小</dt>
          <dd className="num">{megabytes(offer.size)}</dd>
          {offer.publishedAt && (
            <>
              <dt>发布时间</dt>
              <dd className="num">{publishedDay(offer.publishedAt, displayZone(pageStorage(window)))}</dd>
            </>
          )}
        </dl>
        {offer.notes && (
          <section className="update-notes" aria-label="更新说明">
            {offer.notes}
          </section>
        )}
        {progress !== null && progress.stage !== "error" && <ProgressLine progress={progress} />}
        {installError !== null && (
          <p className="error-text" role="alert" data-testid="update-error">
            {installError}
          </p>
        )}
      </div>
      <div className="dialog-actions">
        <button type="button" className="button" disabled={installing} onClick={() => updates.dismiss()}>
          稍后
        </button>
        <button type="button" className="button primary" disabled={installing} data-autofocus onClick={() => void updates.install()}>
          一键更新并重启
        </button>
      </div>
    </Modal>
  );
}

function ProgressLine({ progress }: { progress: UpdateProgress }) {
  const percent = progress.stage === "downloading" ? progress.percent : 100;
  return (
    <div className="update-progress">
      <div className="update-bar" role="progressbar" aria-label="更新进度" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <span style={{ width: `${percent}%` }} />
      </div>
      <p role="status" data-testid="update-stage">
        {stageText(progress)}
      </p>
    </div>
  );
}
