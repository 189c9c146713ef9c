export function DevicesView() {
  return <div class="empty">建设中</div>;
}
