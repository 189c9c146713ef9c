export function TeleopView() {
  return <div class="empty">建设中</div>;
}
