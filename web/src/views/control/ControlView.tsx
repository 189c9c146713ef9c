export function ControlView({ iface }: { iface: string }) {
  return <div class="empty">{iface}</div>;
}
