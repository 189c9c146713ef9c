export function DancesView() {
  return <div class="empty">建设中</div>;
}
