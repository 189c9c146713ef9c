export function GesturesView() {
  return <div class="empty">建设中</div>;
}
