// Client of the cloud service's own routes: accounts, sessions, the
// account's controllers, enrolment, share and invite codes. Answers are the
// same envelope as the controller's, so ApiClient does the transport; the
// session token lives in local storage under CLOUD_TOKEN_KEY.
import { ApiClient, type FetchLike, type KeyValueStore } from './client';
import { CLOUD_TOKEN_KEY } from './mode';
import type {
  CloudAccount, CloudAuditPage, CloudCode, CloudDevice, CloudInvite, CloudMember, CloudRole, CloudSession, CloudSessionInfo, CloudUser,
} from './types';

const enc = encodeURIComponent;

export class CloudClient {
  readonly http: ApiClient;

  constructor(fetchFn: FetchLike, storage: KeyValueStore) {
    this.http = new ApiClient(fetchFn, storage, '', CLOUD_TOKEN_KEY);
    this.http.unreachableText = '无法连接云服务：网络不通或云服务未运行';
  }

  token(): string { return this.http.token(); }
  setToken(token: string): void { this.http.setToken(token); }

  /** Signs in and keeps the session token. */
  async login(username: string, password: string): Promise<CloudAccount> {
    const s = await this.http.request<CloudSession>('POST', '/api/v1/auth/login', { username, password });
    this.setToken(s.token);
    return s.account;
  }

  /** Creates an account with an invite code; the new account is signed in. */
  async register(username: string, displayName: string, password: string, inviteCode: string): Promise<CloudAccount> {
    const s = await this.http.request<CloudSession>('POST', '/api/v1/auth/register', { username, displayName, password, inviteCode });
    this.setToken(s.token);
    return s.account;
  }

  session() { return this.http.request<CloudAccount>('GET', '/api/v1/session'); }

  /** Ends the session at the cloud; the token is forgotten whatever the answer. */
  async logout(): Promise<void> {
    try {
      await this.http.request<void>('DELETE', '/api/v1/session');
    } finally {
      this.setToken('');
    }
  }

  devices() { return this.http.request<CloudDevice[] | null>('GET', '/api/v1/devices'); }
  createEnrollment() { return this.http.request<CloudCode>('POST', '/api/v1/device-enrollments'); }
  createShare(id: string, role: CloudRole = 'control') {
    return this.http.request<CloudCode>('POST', `/api/v1/devices/${enc(id)}/shares`, { role });
  }
  claimShare(code: string) { return this.http.request<CloudDevice>('POST', '/api/v1/device-links', { code }); }
  createInvite() { return this.http.request<CloudCode>('POST', '/api/v1/invites'); }

  // ---- What the owner of a controller manages, and the audit log ----
  members(id: string) { return this.http.request<CloudMember[] | null>('GET', `/api/v1/devices/${enc(id)}/members`); }
  setMemberRole(id: string, accountId: string, role: CloudRole) {
    return this.http.request<void>('PUT', `/api/v1/devices/${enc(id)}/members/${enc(accountId)}`, { role });
  }
  removeMember(id: string, accountId: string) {
    return this.http.request<void>('DELETE', `/api/v1/devices/${enc(id)}/members/${enc(accountId)}`);
  }
  rename(id: string, name: string) { return this.http.request<CloudDevice>('PUT', `/api/v1/devices/${enc(id)}`, { name }); }
  transfer(id: string, username: string) {
    return this.http.request<CloudDevice>('POST', `/api/v1/devices/${enc(id)}/transfer`, { username });
  }
  removeDevice(id: string) { return this.http.request<void>('DELETE', `/api/v1/devices/${enc(id)}`); }
  audit(cursor: string, limit: number) {
    const q = new URLSearchParams({ limit: String(limit) });
    if (cursor) q.set('cursor', cursor);
    return this.http.request<CloudAuditPage>('GET', `/api/v1/audit?${q}`);
  }

  // The account itself.
  sessions() { return this.http.request<CloudSessionInfo[] | null>('GET', '/api/v1/sessions'); }
  revokeSession(id: string) { return this.http.request<void>('DELETE', `/api/v1/sessions/${enc(id)}`); }
  revokeOtherSessions() { return this.http.request<{ ended: number }>('DELETE', '/api/v1/sessions'); }
  changePassword(oldPassword: string, newPassword: string) {
    return this.http.request<void>('PUT', '/api/v1/session/password', { oldPassword, newPassword });
  }
  /**
   * Deletes the signed-in account after checking its password; its
   * controllers go to the account named transferTo (empty: the ones only it
   * held are removed from the cloud).
   */
  deleteAccount(password: string, transferTo: string) {
    return this.http.request<{ transferred: string[] | null; removed: string[] | null }>(
      'DELETE', '/api/v1/account', { password, transferTo });
  }
  /** Sets a new password with a one-time reset code (no session needed). */
  resetPassword(code: string, password: string) {
    return this.http.request<void>('POST', '/api/v1/auth/password-reset', { code, password });
  }

  // Administrators.
  users() { return this.http.request<CloudUser[] | null>('GET', '/api/v1/users'); }
  setUserDisabled(id: string, disabled: boolean) {
    return this.http.request<void>('POST', `/api/v1/users/${enc(id)}/${disabled ? 'disable' : 'enable'}`);
  }
  createPasswordReset(id: string) { return this.http.request<CloudCode>('POST', `/api/v1/users/${enc(id)}/password-reset`); }
  invites() { return this.http.request<CloudInvite[] | null>('GET', '/api/v1/invites'); }
  revokeInvite(id: string) { return this.http.request<void>('DELETE', `/api/v1/invites/${enc(id)}`); }
}
