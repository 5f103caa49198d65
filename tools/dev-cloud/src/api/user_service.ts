// stintra.user.v1.UserService: the signed-in user, organisations, and device API keys.
import { create } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import type { ConnectRouter } from "@connectrpc/connect";
import {
  OrganizationMembership,
  OrganizationPlan,
  OrganizationSchema,
  OrganizationVisibility,
  UserService,
  type Organization as OrganizationMessage,
} from "../../gen/stintra/user/v1/user_pb.js";
import { type Auth, ORGANIZATIONS, type Organization } from "../auth.js";
import { callerOf, invalid, notFound, pageLimit, signedIn } from "./caller.js";

const VISIBILITY = { private: OrganizationVisibility.PRIVATE, unlisted: OrganizationVisibility.UNLISTED, public: OrganizationVisibility.PUBLIC };
const MEMBERSHIP = { member: OrganizationMembership.MEMBERSHIP_MEMBER, admin: OrganizationMembership.MEMBERSHIP_ADMIN };

export function organizationMessage(org: Organization, userId: string | null): OrganizationMessage {
  const role = userId === null ? undefined : org.members.get(userId);
  return create(OrganizationSchema, {
    id: org.id,
    name: org.name,
    slug: org.slug,
    timezone: org.timezone,
    visibility: VISIBILITY[org.visibility],
    plan: org.plan === "pro" ? OrganizationPlan.PRO : OrganizationPlan.LITE,
    membership: role === undefined ? OrganizationMembership.MEMBERSHIP_NONE : MEMBERSHIP[role],
    publishesToGlobal: org.publishesToGlobal,
  });
}

const MAX_DEVICE_FIELD = 200;

export function userRoutes(auth: Auth, log: (msg: string) => void) {
  return (router: ConnectRouter) =>
    router.service(UserService, {
      getUser(_req, ctx) {
        const user = signedIn(auth, ctx);
        return { id: user.id, fullname: user.fullname, nickname: user.nickname, country: user.country, discoverable: user.discoverable };
      },
      listOrganizations(_req, ctx) {
        const user = signedIn(auth, ctx);
        return { organizations: ORGANIZATIONS.filter((o) => o.members.has(user.id)).map((o) => organizationMessage(o, user.id)) };
      },
      // Public organisations by name, in pages; the cursor is the offset of the next page.
      listPublicOrganizations(req, ctx) {
        const user = callerOf(auth, ctx, true);
        const offset = req.cursor === "" ? 0 : Number(req.cursor);
        if (!Number.isInteger(offset) || offset < 0) throw invalid(`bad cursor "${req.cursor}"`);
        const limit = pageLimit(req.limit, 50, 200);
        const query = req.query.trim().toLowerCase();
        const rows = ORGANIZATIONS.filter((o) => o.visibility === "public")
          .filter((o) => query === "" || o.name.toLowerCase().includes(query) || o.slug.includes(query))
          .sort((a, b) => a.name.localeCompare(b.name));
        const page = rows.slice(offset, offset + limit);
        const next = offset + page.length < rows.length ? String(offset + page.length) : "";
        return { organizations: page.map((o) => organizationMessage(o, user?.id ?? null)), nextCursor: next };
      },
      // Private organisations are found only by their members.
      getOrganizationBySlug(req, ctx) {
        const user = callerOf(auth, ctx, true);
        const org = ORGANIZATIONS.find((o) => o.slug === req.slug);
        if (!org || (org.visibility === "private" && (user === null || !org.members.has(user.id)))) {
          throw notFound(`no organization "${req.slug}"`);
        }
        return organizationMessage(org, user?.id ?? null);
      },
      mintDesktopApiKey(req, ctx) {
        const user = signedIn(auth, ctx);
        const deviceId = req.deviceId.trim() || `desktop-${Date.now().toString(16)}`;
        const deviceName = req.deviceName.trim() || "Desktop app";
        if (deviceId.length > MAX_DEVICE_FIELD || deviceName.length > MAX_DEVICE_FIELD) throw invalid("device id or name too long");
        const { apikey, info } = auth.mintApiKey(user.id, deviceId, deviceName);
        log(`user: minted ${info.id} for ${user.id} device ${JSON.stringify(deviceId)}`);
        return { id: info.id, apikey, deviceId, deviceName, createdAt: timestampFromMs(info.createdAtMs) };
      },
    });
}
