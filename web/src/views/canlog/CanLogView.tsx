export function CanLogView() {
  return <div class="empty">建设中</div>;
}
