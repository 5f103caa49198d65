// Every cloud API service on one router.
import type { ConnectRouter } from "@connectrpc/connect";
import type { Auth, Clock } from "../auth.js";
import type { CloudData } from "../data.js";
import { analyticsRoutes } from "./analytics_service.js";
import { globalRoutes } from "./global_service.js";
import { lapRoutes } from "./laps_service.js";
import { timingRoutes } from "./timing_service.js";
import { userRoutes } from "./user_service.js";

export function cloudRoutes(auth: Auth, data: CloudData, clock: Clock, log: (msg: string) => void) {
  return (router: ConnectRouter) => {
    userRoutes(auth, log)(router);
    timingRoutes(auth, data, clock)(router);
    lapRoutes(auth, data, clock)(router);
    analyticsRoutes(auth, data)(router);
    globalRoutes(auth, data, clock)(router);
  };
}
