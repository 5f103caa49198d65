import type { Native } from './native';
import type {
  CacheEntry,
  CachePutRequest,
  ConnectorStatus,
  CurrentUser,
  DesktopPreferences,
  DesktopScope,
  LocalLiveDriverLaps,
  LocalLivePositions,
  LocalLiveSessions,
  LocalLiveTable,
  LocalLiveTelemetryResponse,
  SimInstallStatus,
  StreamingTarget,
  UpdateStatus,
} from './types';

// Typed wrappers for exactly the native operations the page uses, grouped by service.

export function nativeServices(native: Native) {
  const call = <T>(service: string, method: string, ...args: unknown[]) =>
    native.call<T>(service, method, args);
  return {
    auth: {
      isSignedIn: () => call<boolean>('AuthService', 'IsSignedIn'),
      getCurrentUser: () => call<CurrentUser>('AuthService', 'GetCurrentUser'),
      beginSignin: () => call<null>('AuthService', 'BeginSignin'),
      mintDesktopApiKey: () => call<null>('AuthService', 'MintDesktopApiKey'),
      signOut: () => call<null>('AuthService', 'SignOut'),
    },
    tokens: {
      getAccessToken: () => call<string>('TokenStoreService', 'GetAccessToken'),
      getRefreshToken: () => call<string>('TokenStoreService', 'GetRefreshToken'),
      setTokens: (at: string, rt: string, ate: number) =>
        call<null>('TokenStoreService', 'SetTokens', at, rt, ate),
      clear: () => call<null>('TokenStoreService', 'Clear'),
      hasDeviceAPIKey: () => call<boolean>('TokenStoreService', 'HasDeviceAPIKey'),
    },
    config: {
      load: () => call<DesktopPreferences>('ConfigService', 'Load'),
      save: (prefs: DesktopPreferences) => call<null>('ConfigService', 'Save', prefs),
      getLastScope: () => call<DesktopScope>('ConfigService', 'GetLastScope'),
      setLastScope: (scope: DesktopScope) => call<null>('ConfigService', 'SetLastScope', scope),
      getStreamingTarget: () => call<StreamingTarget>('ConfigService', 'GetStreamingTarget'),
    },
    localLive: {
      getSessions: () => call<LocalLiveSessions>('LocalLiveService', 'GetSessions'),
      getTable: (serverName: string, sourceId: string) =>
        call<LocalLiveTable>('LocalLiveService', 'GetTable', serverName, sourceId),
      getPositions: (serverName: string, sourceId: string) =>
        call<LocalLivePositions>('LocalLiveService', 'GetPositions', serverName, sourceId),
      getTelemetrySince: (serverName: string, sourceId: string, driverIds: number[], after: number) =>
        call<LocalLiveTelemetryResponse>(
          'LocalLiveService',
          'GetTelemetrySince',
          serverName,
          sourceId,
          driverIds,
          after,
        ),
      getDriverLaps: (serverName: string, sourceId: string, driverId: number) =>
        call<LocalLiveDriverLaps>('LocalLiveService', 'GetDriverLaps', serverName, sourceId, driverId),
    },
    cache: {
      getJSON: (key: string) => call<CacheEntry>('LocalCacheService', 'GetJSON', key),
      putJSON: (req: CachePutRequest) => call<null>('LocalCacheService', 'PutJSON', req),
    },
    connector: {
      status: () => call<ConnectorStatus>('ConnectorService', 'Status'),
      stop: () => call<ConnectorStatus>('ConnectorService', 'Stop'),
    },
    update: {
      status: () => call<UpdateStatus>('UpdateService', 'Status'),
      getUpdateChannel: () => call<string>('UpdateService', 'GetUpdateChannel'),
      setUpdateChannel: (channel: string) => call<null>('UpdateService', 'SetUpdateChannel', channel),
      checkForUpdateNow: () => call<UpdateStatus>('UpdateService', 'CheckForUpdateNow'),
      applyUpdateAndRestart: () => call<null>('UpdateService', 'ApplyUpdateAndRestart'),
    },
    simInstaller: {
      detectAll: () => call<SimInstallStatus[] | null>('SimInstallerService', 'DetectAll'),
      enable: (sim: string, path: string) => call<null>('SimInstallerService', 'Enable', sim, path),
      disable: (sim: string, path: string) => call<null>('SimInstallerService', 'Disable', sim, path),
      setInstallPath: (sim: string, path: string) =>
        call<null>('SimInstallerService', 'SetInstallPath', sim, path),
      openPluginDownloadURL: () => call<null>('SimInstallerService', 'OpenPluginDownloadURL'),
    },
    window: {
      openExternal: (url: string) => call<null>('WindowService', 'OpenExternal', url),
      minimize: () => call<null>('WindowService', 'Minimize'),
      toggleMaximize: () => call<null>('WindowService', 'ToggleMaximize'),
      close: () => call<null>('WindowService', 'Close'),
      startMove: () => call<null>('WindowService', 'StartMove'),
    },
  };
}

export type NativeServices = ReturnType<typeof nativeServices>;
